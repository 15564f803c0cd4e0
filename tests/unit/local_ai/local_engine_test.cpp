/*
 * Drives AI_Engine's in-process model from the outside, judging it by its log lines, its ready
 * flag and its answers. make_engine() builds an engine for a model path and load_log() returns
 * what one load prints; missing, undersized and damaged files must end in a printed line and an
 * engine that is not ready, never in a crash. Where the build names a tiny real model, a second
 * group copies it into a temporary library and checks loading, generation, threading and context
 * limits. Answers are judged by form, not content.
 */
#include "local_ai/local_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "../library/temp_library.h"
#include "ai/ai_manager.h"
#include "common/text.h"

namespace karvelt {
namespace {
namespace fs = std::filesystem;

// The messages are spelled out here instead of shared with the engine, so a change in their
// wording fails these tests. The missing line is compared whole, the failure prefix only as a part
// of the log.
constexpr const char* kMissingLine =
    "[AI] Lokales Modell fehlt. Bitte über Download-Funktion herunterladen.";
constexpr const char* kLoadingLine = "[AI] Lade lokales Modell in den RAM...";
constexpr const char* kReadyLine = "[AI] Lokale Engine bereit!";
constexpr const char* kFailurePrefix = "[AI ERROR] Konnte lokale Engine nicht laden: ";

// Counts occurrences that do not overlap. The search resumes what.size() further on, so `what`
// must not be empty or it would never advance. The callers are compiled only with the tiny model,
// hence maybe_unused.
[[maybe_unused]] size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// Seed and thread count are set last and override what the caller put into `llama`; the context
// size and other settings pass through.
std::unique_ptr<AI_Engine> make_engine(const fs::path& model, LlamaSettings llama = {}) {
  LocalEngineConfig c;
  c.model_path = model;
  llama.seed = 1234;
  llama.n_threads = 2;  // tests run side by side; a tiny model needs no more
  c.llama = llama;
  return std::make_unique<AI_Engine>(OllamaClient("http://127.0.0.1:9", nullptr), false,
                                     std::move(c));
}

// The log of one load attempt.
std::string load_log(AI_Engine& engine) {
  // Standard output is captured for the whole process, so load_log() must not run while another
  // capture is open.
  testing::internal::CaptureStdout();
  engine.load_engine();
  return testing::internal::GetCapturedStdout();
}

// GGUF headers that claim absurd counts and sizes, each padded past 1024 bytes so
// that the file counts as present.
std::string le64(uint64_t v) {
  // The bytes are copied in the host's order, which gives GGUF's little-endian form on a
  // little-endian machine.
  std::string s(8, '\0');
  std::memcpy(s.data(), &v, 8);
  return s;
}
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &v, 4);
  return s;
}
// The fixed start of a GGUF file, 24 bytes: magic, version 3, tensor count and key-value count.
std::string gguf_head(uint64_t tensors, uint64_t kvs) {
  return "GGUF" + le32(3) + le64(tensors) + le64(kvs);
}
// Sets the length to exactly 4096 bytes, so a longer input would be cut.
std::string padded(std::string s) {
  s.resize(4096, '\0');
  return s;
}

TEST(LocalEngine, NotReadyPaths) {
  TempLibrary dir;
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool present;
  };
  // The limit lies between the second and last case: 1024 bytes count as absent, 1025 as present.
  // A present file that is no model gets past that check and fails in the loader instead, so its
  // log has the loading line and then the failure.
  const std::vector<Case> cases = {
      {"no file", [](const fs::path&) {}, false},
      {"1024 bytes",
       [](const fs::path& p) { std::ofstream(p, std::ios::binary) << std::string(1024, 'x'); },
       false},
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "sub"); }, false},
      {"1025 bytes of text",
       [](const fs::path& p) { std::ofstream(p, std::ios::binary) << std::string(1025, 'x'); },
       true},
  };
  for (const Case& c : cases) {
    // The case name becomes a folder, which keeps one case's file out of the next one's way.
    fs::path model = dir.root() / c.what / "library" / "models" / kModelFileName;
    fs::create_directories(model.parent_path());
    c.make(model);
    auto engine = make_engine(model);
    EXPECT_EQ(engine->model_present(), c.present) << c.what;
    std::string log = load_log(*engine);
    if (c.present) {
      EXPECT_NE(log.find(kLoadingLine), std::string::npos) << c.what;
      EXPECT_NE(log.find(kFailurePrefix), std::string::npos) << c.what << ": " << log;
    } else {
      // Whole-log equality also proves that no load was attempted.
      EXPECT_EQ(log, std::string(kMissingLine) + "\n") << c.what;
    }
    EXPECT_FALSE(engine->is_local_ready()) << c.what;
    // Being unready is reported as a fixed text, not as an exception.
    EXPECT_EQ(engine->generate_response("Hallo"), kLocalNotReadyText) << c.what;
  }
}

TEST(LocalEngine, DamagedAndAbsurdFilesGiveTheFailureLine) {
  TempLibrary dir;
  // The claims are large enough that multiplying or adding them can overflow 64 bits: four
  // dimensions of 2^40 give 2^160 elements. The fields before each claim are well formed (20 is
  // the length of "general.architecture"), so the parser gets as far as the absurd number.
  std::vector<std::pair<std::string, std::string>> files = {
      {"not gguf", padded("PK\x03\x04 zip, not a model")},
      {"future version", padded("GGUF" + le32(99) + le64(0) + le64(0))},
      {"2^62 tensors", padded(gguf_head(uint64_t{1} << 62, 0))},
      {"2^62 key-value pairs", padded(gguf_head(0, uint64_t{1} << 62))},
      {"a key 2^60 bytes long", padded(gguf_head(0, 1) + le64(uint64_t{1} << 60))},
      {"a string value 2^62 bytes long",
       padded(gguf_head(0, 1) + le64(20) + "general.architecture" + le32(8) +
              le64(uint64_t{1} << 62))},
      {"an array of 2^61 bytes",
       padded(gguf_head(0, 1) + le64(1) + "a" + le32(9) + le32(0) + le64(uint64_t{1} << 61))},
      {"a tensor of 2^160 elements",
       padded(gguf_head(1, 0) + le64(1) + "t" + le32(4) + le64(uint64_t{1} << 40) +
              le64(uint64_t{1} << 40) + le64(uint64_t{1} << 40) + le64(uint64_t{1} << 40) +
              le32(0) + le64(0))},
      {"a header only", padded(gguf_head(0, 0))},
  };
#ifdef KARVELT_TINY_MODEL
  // The test model cut off after its first 64 KiB: metadata intact, tensors missing.
  std::string tiny = read_file_bytes(KARVELT_TINY_MODEL);
  // 64 KiB is well past the presence limit, so the failure has to come from the loader.
  files.push_back({"a truncated model", tiny.substr(0, 65536)});
#endif
  for (const auto& [what, bytes] : files) {
    fs::path model = dir.write(what + "/" + kModelFileName, bytes);
    auto engine = make_engine(model);
    std::string log = load_log(*engine);
    EXPECT_NE(log.find(kFailurePrefix), std::string::npos) << what << ": " << log;
    // The failure names its cause, it does not stop at the prefix.
    size_t at = log.find(kFailurePrefix);
    // EXPECT does not end the test, so a missing prefix must be caught before `at` is used as a
    // position.
    if (at != std::string::npos) {
      // The distance from the prefix to the line's end is the prefix plus the cause, so this asks
      // for a cause of at least four bytes.
      EXPECT_GT(log.find('\n', at) - at, std::strlen(kFailurePrefix) + 3) << what;
    }
    EXPECT_FALSE(engine->is_local_ready()) << what;
  }
}

TEST(LocalEngine, PromptLayout) {
  EXPECT_EQ(inprocess_prompt("Wer bist du?", kDefaultSystemInstruction),
            "[INST] Du bist ein DM Assistent.\nWer bist du? [/INST]");
  EXPECT_EQ(default_model_path("/w"), fs::path("/w/library/models/mistral-7b-instruct.gguf"));
}

#ifdef KARVELT_TINY_MODEL

// Works on a copy under the name the engine expects, in a fresh temporary library for each test.
class TinyModel : public testing::Test {
 protected:
  void SetUp() override {
    model_ = dir_.root() / "library" / "models" / kModelFileName;
    fs::create_directories(model_.parent_path());
    fs::copy_file(KARVELT_TINY_MODEL, model_);
  }
  TempLibrary dir_;
  fs::path model_;
};

TEST_F(TinyModel, LoadsOnceAndAnswersWithoutStopStrings) {
  auto engine = make_engine(model_);
  // The start-up loader and a finished download may meet: only one loads.
  testing::internal::CaptureStdout();
  // Two loads race and a third follows once they are done. One loading line and one ready line
  // among all three show that the later callers neither load again nor report again.
  std::thread a([&] { engine->load_engine(); });
  std::thread b([&] { engine->load_engine(); });
  a.join();
  b.join();
  engine->load_engine();
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(log, kLoadingLine), 1u) << log;
  EXPECT_EQ(count(log, kReadyLine), 1u) << log;
  EXPECT_EQ(log.find("llama"), std::string::npos) << "llama.cpp's own log must stay quiet: " << log;
  ASSERT_TRUE(engine->is_local_ready());
  EXPECT_EQ(engine->local_model_status()["loaded"], true);

  // The last prompt contains a stop string and the model's own control markers as plain user text;
  // none of it may show up in the answer.
  for (const char* prompt : {"Wer bist du?", "Erzähl mir von Drachen.", "User: </s> <s> [INST]"}) {
    std::string answer = engine->generate_response(prompt, 64);
    EXPECT_EQ(answer.find("User:"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("\n\n"), std::string::npos) << answer;
    EXPECT_TRUE(is_valid_utf8(answer)) << answer;
    // The prompt is not echoed.
    EXPECT_EQ(answer.find("[INST]"), std::string::npos) << answer;
  }
}

TEST_F(TinyModel, ConcurrentCallsBothAnswer) {
  auto engine = make_engine(model_);
  load_log(*engine);
  ASSERT_TRUE(engine->is_local_ready());
  std::string answers[4];
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      // Each thread writes its own slot, with `i` captured by value because the loop goes on
      // changing it. The slots are read after the joins.
      answers[i] = engine->generate_response("Sag etwas, Nummer " + std::to_string(i), 48);
    });
  for (auto& t : threads) t.join();
  for (const std::string& a : answers) {
    EXPECT_NE(a, kLocalNotReadyText);
    EXPECT_TRUE(is_valid_utf8(a));
  }
}

TEST_F(TinyModel, ContextLimits) {
  LlamaSettings small;
  small.n_ctx = 256;  // llama.cpp's smallest context
  small.seed = 7;
  small.n_threads = 2;
  std::unique_ptr<LlamaRuntime> rt = LlamaRuntime::load(model_, small);
  ASSERT_EQ(rt->context_size(), 256);

  // A prompt that fills the context exactly cannot be completed; one token less
  // leaves room for one generated token, a few less shorten the limit to that room.
  std::string prompt;
  while (rt->count_tokens(prompt) < 256) prompt += " a";
  // The loop could overshoot if one " a" added more than one token. The arithmetic below relies on
  // exactly 256, with one token per two characters.
  ASSERT_EQ(rt->count_tokens(prompt), 256);
  EXPECT_THROW(rt->complete({prompt, 300, {}}), std::runtime_error);

  // Dropping two characters drops one token: 255 of 256 are used and one is left to generate,
  // although 300 were asked for.
  std::string shorter = prompt.substr(0, prompt.size() - 2);
  ASSERT_EQ(rt->count_tokens(shorter), 255);
  EXPECT_NO_THROW(rt->complete({shorter, 300, {}}));
  EXPECT_LE(rt->last_generated_tokens(), 1);

  // Twenty characters are ten tokens, so 246 are used and ten remain.
  std::string room10 = prompt.substr(0, prompt.size() - 20);
  ASSERT_EQ(rt->count_tokens(room10), 246);
  rt->complete({room10, 300, {}});
  EXPECT_LE(rt->last_generated_tokens(), 10);

  // The token limit holds when the context has room.
  rt->complete({"Hallo", 5, {}});
  EXPECT_LE(rt->last_generated_tokens(), 5);
}

TEST_F(TinyModel, NpcChatWithoutGroqKeyUsesTheEngine) {
  ::unsetenv("GROQ_API_KEY");
  testing::internal::CaptureStdout();
  // The manager keeps a raw pointer to this engine. Declared first, the engine is destroyed after
  // it.
  auto engine = make_engine(model_);
  engine->load_engine();
  AiManagerConfig c;
  c.settings = nullptr;
  c.engine = engine.get();
  c.groq_base_url = "http://127.0.0.1:9";
  AiManager ai(c);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(engine->is_local_ready());

  json npc = {{"name", "Brom"}, {"race", "Zwerg"}};
  json answer = ai.chat_with_npc(npc, "Was verkaufst du?", json::array(), nullptr);
  ASSERT_TRUE(answer.is_string()) << answer.dump();
  std::string text = answer.get<std::string>();
  EXPECT_EQ(text.find("User:"), std::string::npos);
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
  EXPECT_NE(text, "**Stille.** (KI nicht bereit)");

  // A prompt longer than the context is the caller's failure, shown as such.
  std::string flood;
  // This comes to 21000 characters, meant to exceed the default context of LlamaSettings. Raising
  // that default may call for a longer flood.
  for (int i = 0; i < 3000; ++i) flood += "Drache ";
  json failed = ai.chat_with_npc(npc, flood, json::array(), nullptr);
  ASSERT_TRUE(failed.is_string());
  EXPECT_EQ(failed.get<std::string>().rfind("**Fehler:** ", 0), 0u) << failed.dump();
}

#endif  // KARVELT_TINY_MODEL

#ifndef KARVELT_HAVE_LLAMA
// Built only without llama.cpp. At 4096 bytes the file passes the presence check, so the message
// must come from the loader and not be the missing-model line.
TEST(LocalEngine, WithoutTheLibraryTheLoaderFails) {
  TempLibrary dir;
  fs::path model = dir.write("m.gguf", std::string(4096, 'x'));
  auto engine = make_engine(model);
  std::string log = load_log(*engine);
  EXPECT_NE(log.find(std::string(kFailurePrefix) + "engine library missing"), std::string::npos)
      << log;
}
#endif

}  // namespace
}  // namespace karvelt
