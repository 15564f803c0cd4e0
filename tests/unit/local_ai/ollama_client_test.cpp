#include "local_ai/ollama_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "../ai/fake_server.h"
#include "local_ai/local_engine.h"

namespace karvelt {
namespace {
namespace fs = std::filesystem;
using testing_support::FakeServer;

// An address without a scheme gets port 11434, while an explicit scheme brings its own default, 80
// or 443. Surrounding blanks, quotes and a trailing slash are dropped, and a port that is not a
// number falls back to 11434 instead of failing.
TEST(OllamaHost, AddressTable) {
  struct Case {
    const char* env;
    const char* url;
  };
  for (Case c :
       {Case{"", "http://127.0.0.1:11434"}, Case{"127.0.0.1:9", "http://127.0.0.1:9"},
        Case{"localhost", "http://localhost:11434"}, Case{"http://10.0.0.2", "http://10.0.0.2:80"},
        Case{"https://ollama.example", "https://ollama.example:443"},
        Case{"http://127.0.0.1:4242/", "http://127.0.0.1:4242"},
        Case{" \"0.0.0.0:5000\" ", "http://0.0.0.0:5000"}, Case{"[::1]:7000", "http://[::1]:7000"},
        Case{"host:notaport", "http://host:11434"}})
    EXPECT_EQ(ollama_base_url(c.env), c.url) << c.env;
}

// Without a preference, a name containing llama3 wins wherever it stands in the list, and mistral
// comes before qwen2. The preferred name "llama3.2" matches no entry exactly, so that row ends in
// the ordinary choice, which is llama3.2:3b.
TEST(OllamaModels, ChoiceTable) {
  using V = std::vector<std::string>;
  struct Case {
    V installed;
    std::optional<std::string> preferred;
    std::string chosen;
  };
  for (const Case& c : std::vector<Case>{
           {{}, std::nullopt, ""},
           {{"phi3:mini"}, std::nullopt, "phi3:mini"},
           {{"mistral:7b", "llama3.1:8b"}, std::nullopt, "llama3.1:8b"},
           {{"qwen2:7b", "my-llama3-tune:latest"}, std::nullopt, "my-llama3-tune:latest"},
           {{"qwen2:7b", "mistral:7b"}, std::nullopt, "mistral:7b"},
           {{"llama3.2:3b", "qwen2:7b"}, std::string("qwen2:7b"), "qwen2:7b"},
           {{"llama3.2:3b", "qwen2:7b"},
            std::string("llama3.2"),
            "llama3.2:3b"},  // exact names only
       })
    EXPECT_EQ(OllamaClient::choose_model(c.installed, c.preferred), c.chosen);
}

class OllamaClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv-ollama-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path settings_path() const { return dir_ / "settings.json"; }
  // Created on first use and owned by the fixture, so the raw pointer handed to a client stays
  // valid for the whole test body.
  const SettingsStore* settings() {
    if (!store_) store_ = std::make_unique<SettingsStore>(settings_path());
    return store_.get();
  }
  std::unique_ptr<SettingsStore> store_;
  fs::path dir_;
};

TEST_F(OllamaClientTest, KeepAliveFromSettings) {
  // No settings file has been written at this point, so this is the default for a missing file.
  OllamaClient c("http://127.0.0.1:9", settings());
  EXPECT_EQ(c.keep_alive(), "2m");
  struct Case {
    const char* file;
    json value;
  };
  for (const Case& k :
       {Case{"{}", "2m"}, Case{"{broken", "2m"}, Case{"[1]", "2m"},
        Case{R"({"ollama_keep_alive": "10m"})", "10m"}, Case{R"({"ollama_keep_alive": -1})", -1},
        Case{R"({"ollama_keep_alive": null})", nullptr}}) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // next read. One client serves all rows, which pass only if it notices the changed file. An
    // explicit null is handed on as null and does not become the default.
    std::ofstream(settings_path()) << k.file;
    EXPECT_EQ(c.keep_alive(), k.value) << k.file;
  }
}

TEST_F(OllamaClientTest, NoServer) {
  OllamaClient c("http://127.0.0.1:9", settings());
  EXPECT_FALSE(c.is_ready());
  EXPECT_EQ(c.status().to_json(),
            (json{{"running", false}, {"has_model", false}, {"models", json::array()}}));
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(c.ask(json::array()).has_value());
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("[Ollama] Fehler: ", 0), 0u);
}

TEST_F(OllamaClientTest, AgainstTheStandIn) {
  FakeServer ollama("fake_ollama", {"--models", ""});
  OllamaClient c(ollama.url, settings());
  // Up without models.
  EXPECT_FALSE(c.is_ready());
  EXPECT_EQ(c.status().to_json(),
            (json{{"running", true}, {"has_model", false}, {"models", json::array()}}));
  ::testing::internal::CaptureStdout();
  // Having no model is not treated as an error: the answer is empty, nothing is logged and no chat
  // request goes out.
  EXPECT_FALSE(c.ask(json::array({{{"role", "user"}, {"content", "x"}}})).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(ollama.requests_to("/v1/chat/completions").size(), 0u);

  // Only phi3: ready, but not one of the favoured families.
  ollama.set_models({"phi3:mini"});
  EXPECT_TRUE(c.is_ready());
  EXPECT_EQ(c.status().to_json(),
            (json{{"running", true}, {"has_model", false}, {"models", {"phi3:mini"}}}));
  json messages =
      json::array({{{"role", "system"}, {"content", "S"}}, {{"role", "user"}, {"content", "Ü"}}});
  EXPECT_EQ(c.ask(messages, 123).value_or("-"), "Antwort vom Ollama-Stand-in (phi3:mini).");
  // Index 0 is this request because the earlier ask sent none. The whole body is compared, so an
  // additional field would fail the test too.
  json req = ollama.requests_to("/v1/chat/completions")[0];
  EXPECT_EQ(req["json"], (json{{"model", "phi3:mini"},
                               {"messages", messages},
                               {"max_tokens", 123},
                               {"temperature", 0.85},
                               {"keep_alive", "2m"}}));
  EXPECT_EQ(req["headers"]["content-type"], "application/json");

  ollama.set_models({"mistral:7b", "llama3.1:8b"});
  EXPECT_TRUE(c.status().has_model);

  // An error object instead of choices: null with the log line.
  ollama.script({{{"path", "/v1/chat/completions"}, {"error", "not_found"}, {"times", 1}}});
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(c.ask(messages).has_value());
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.rfind("[Ollama] Fehler: HTTP 404: ", 0), 0u) << log;

  // A model list of the wrong form is a failure too; the status says not running.
  ollama.script({{{"path", "/api/tags"}, {"body", R"({"models": [{"size": 1}]})"}}});
  EXPECT_FALSE(c.is_ready());
  EXPECT_FALSE(c.status().running);
}

// The delayed body is a valid model list, so only a time limit can make the probe fail. The 3500
// ms bound leaves slack above two seconds but stays below the 4000 ms delay, so waiting for the
// full answer would be caught.
TEST_F(OllamaClientTest, ProbesGiveUpAfterTwoSeconds) {
  FakeServer ollama("fake_ollama");
  ollama.script(
      {{{"path", "/api/tags"}, {"delay_ms", 4000}, {"body", R"({"models":[{"name":"llama3"}]})"}}});
  OllamaClient c(ollama.url, settings());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.is_ready());
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  EXPECT_LT(ms, 3500);
}

// The boolean selects which of the two start messages is printed.
TEST(AiEngine, NotReadyWithoutAnEngine) {
  ::testing::internal::CaptureStdout();
  AI_Engine e(OllamaClient("http://127.0.0.1:9", nullptr), false);
  AI_Engine f(OllamaClient("http://127.0.0.1:9", nullptr), true);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[AI] Kein Groq Key — lokale Engine wird beim Start geladen.\n"
            "[AI] Groq API Key gefunden — lokale Engine wird nur als Fallback geladen.\n");
  EXPECT_FALSE(e.is_local_ready());
  EXPECT_EQ(e.generate_response("x"),
            "Lokale KI ist noch nicht bereit. Bitte warten oder Modell herunterladen.");
}

}  // namespace
}  // namespace karvelt
