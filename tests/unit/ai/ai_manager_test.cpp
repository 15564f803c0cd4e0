#include "ai/ai_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ai/assistant_prompt.h"
#include "fake_server.h"

namespace karvelt {
namespace {
namespace fs = std::filesystem;
using testing_support::FakeServer;

constexpr const char* kKey = "gsk_test_0123456789abcdef";

class AiManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    groq_ = new FakeServer("fake_groq");
    ollama_ = new FakeServer("fake_ollama");
  }
  static void TearDownTestSuite() {
    delete groq_;
    delete ollama_;
  }

  void SetUp() override {
    static std::atomic<int> n{0};
    dir_ = fs::temp_directory_path() /
           ("kv-ai-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(dir_ / "library" / "npcs");
    groq_->reset();
    ollama_->reset();
    ollama_->set_models({"llama3.2:3b"});
    credentials_ = std::make_unique<CredentialsFile>(dir_ / "karvelt_config.json");
    key_ = kKey;
  }
  void TearDown() override {
    manager_.reset();
    engine_.reset();
    fs::remove_all(dir_);
  }

  AiManager& make(bool with_key = true) {
    ::testing::internal::CaptureStdout();
    settings_ = std::make_unique<SettingsStore>(dir_ / "settings.json");
    engine_ = std::make_unique<AI_Engine>(OllamaClient(ollama_->url, settings_.get()), with_key);
    AiManagerConfig c;
    c.library_folder = dir_ / "library";
    c.settings = settings_.get();
    c.groq_api_key = with_key ? key_ : "";
    c.credentials = credentials_.get();
    c.engine = engine_.get();
    c.groq_base_url = groq_->url;
    manager_ = std::make_unique<AiManager>(c);
    startup_log_ = ::testing::internal::GetCapturedStdout();
    return *manager_;
  }
  void write_settings(const std::string& text) { std::ofstream(dir_ / "settings.json") << text; }
  void write_lore(const std::string& rel, const json& v) {
    std::ofstream(dir_ / "library" / rel) << v.dump();
  }

  json groq_chats() const { return groq_->requests_to("/openai/v1/chat/completions"); }
  json ollama_chats() const { return ollama_->requests_to("/v1/chat/completions"); }

  static FakeServer* groq_;
  static FakeServer* ollama_;
  fs::path dir_;
  std::unique_ptr<CredentialsFile> credentials_;
  std::unique_ptr<SettingsStore> settings_;
  std::string key_;
  std::unique_ptr<AI_Engine> engine_;
  std::unique_ptr<AiManager> manager_;
  std::string startup_log_;
};
FakeServer* AiManagerTest::groq_ = nullptr;
FakeServer* AiManagerTest::ollama_ = nullptr;

json msg(const std::string& role, const std::string& content) {
  return json{{"role", role}, {"content", content}};
}

// --- keys ---

TEST(AiKeys, MasksByLength) {
  EXPECT_EQ(AiManager::mask_key(""), "");
  EXPECT_EQ(AiManager::mask_key("a"), "***");
  EXPECT_EQ(AiManager::mask_key("123456789012"), "***");
  EXPECT_EQ(AiManager::mask_key("1234567890123"), "12345678...0123");
  EXPECT_EQ(AiManager::mask_key("gsk_äöüß12345xyz"), "gsk_äöüß...5xyz");  // code points
}

TEST(AiKeys, RateLimitRule) {
  struct Case {
    const char* text;
    bool limit;
  };
  for (Case c : {Case{"Error code: 429 - {}", true}, Case{"RATE_LIMIT_exceeded", true},
                 Case{"Rate Limit reached", true}, Case{"too many Tokens, over the LIMIT", true},
                 Case{"tokens per minute", false}, Case{"limit exceeded", false},
                 Case{"Error code: 500 - {}", false}})
    EXPECT_EQ(AiManager::_is_rate_limit(c.text), c.limit) << c.text;
}

TEST_F(AiManagerTest, StartsWithTheEnvironmentKey) {
  AiManager& ai = make();
  EXPECT_NE(startup_log_.find("[AI] Groq verbunden."), std::string::npos) << startup_log_;
  EXPECT_EQ(startup_log_.find(kKey), std::string::npos);
  EXPECT_EQ(ai.get_key_status(),
            (json{{"has_key", true}, {"masked", "gsk_test...cdef"}, {"connected", true}}));
}

TEST_F(AiManagerTest, WithoutKeyOnlyLocal) {
  AiManager& ai = make(false);
  EXPECT_NE(startup_log_.find("[AI] Kein GROQ_API_KEY — nur lokale KI verfügbar."),
            std::string::npos);
  EXPECT_EQ(ai.get_key_status(), (json{{"has_key", false}, {"masked", ""}, {"connected", false}}));
  EXPECT_EQ(ai.ask_dm("Hallo"), "NO_KEY");
  EXPECT_EQ(groq_chats().size(), 0u);
  EXPECT_EQ(ollama_chats().size(), 0u);
}

TEST_F(AiManagerTest, SaveKeyTrimsStoresAndKeepsOtherCredentials) {
  std::ofstream(dir_ / "karvelt_config.json") << R"({"ngrok_token": "ngr", "extra": 1})";
  AiManager& ai = make(false);
  ::testing::internal::CaptureStdout();
  json r = ai.save_key("  gsk_new_key_4567890  ");
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, (json{{"success", true}, {"connected", true}}));
  EXPECT_EQ(std::getenv("GROQ_API_KEY"), nullptr);  // the key stays in memory only
  EXPECT_EQ(credentials_->read(),
            (json{{"ngrok_token", "ngr"}, {"extra", 1}, {"groq_api_key", "gsk_new_key_4567890"}}));
  EXPECT_EQ(ai.get_key_status()["masked"], "gsk_new_...7890");
  EXPECT_EQ(log.find("gsk_new_key"), std::string::npos);

  // Saving an empty key clears it and leaves no client.
  EXPECT_EQ(ai.save_key("   "), (json{{"success", true}, {"connected", false}}));
  EXPECT_EQ(ai.get_key_status(), (json{{"has_key", false}, {"masked", ""}, {"connected", false}}));
  EXPECT_EQ(credentials_->read()["groq_api_key"], "");
  EXPECT_EQ(ai.ask_dm("Hallo"), "NO_KEY");
}

TEST_F(AiManagerTest, KeyWithControlCharactersGivesNoClient) {
  key_ = "gsk_a\x01z";
  AiManager& ai = make();
  EXPECT_NE(startup_log_.find("[AI] Groq Fehler: "), std::string::npos) << startup_log_;
  EXPECT_FALSE(ai.has_client());
}

TEST_F(AiManagerTest, TestKeySendsTheProbeAndClassifiesFailures) {
  AiManager& ai = make(false);
  EXPECT_EQ(ai.test_key("   "), (json{{"success", false}, {"error", "Kein Key eingegeben."}}));
  EXPECT_EQ(groq_chats().size(), 0u);

  EXPECT_EQ(ai.test_key(" gsk_probe "), (json{{"success", true}}));
  json reqs = groq_chats();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer gsk_probe");
  EXPECT_EQ(reqs[0]["json"], (json{{"model", "openai/gpt-oss-20b"},
                                   {"messages", json::array({msg("user", "Say OK.")})},
                                   {"max_tokens", 5}}));
  EXPECT_FALSE(ai.has_client());  // the test changes no state
  EXPECT_EQ(std::getenv("GROQ_API_KEY"), nullptr);

  const std::string invalid = "Ungültiger API-Key. Bitte prüfe ob der Key korrekt ist.";
  groq_->script({{{"error", "invalid_api_key"}, {"times", 1}}});
  EXPECT_EQ(ai.test_key("gsk_bad"), (json{{"success", false}, {"error", invalid}}));
  groq_->script({{{"status", 403},
                  {"body", R"({"error":{"message":"Authentication failed"}})"},
                  {"times", 1}}});
  EXPECT_EQ(ai.test_key("gsk_bad")["error"], invalid);
  groq_->script({{{"error", "server"}, {"times", 1}}});
  EXPECT_EQ(
      ai.test_key("gsk_bad")["error"],
      R"(Error code: 500 - {"error":{"message":"Internal Server Error","type":"internal_server_error"}})");
  // A service answer that echoes the key never carries it on.
  groq_->script({{{"status", 400}, {"body", "bad key gsk_secret_echo given"}, {"times", 1}}});
  EXPECT_EQ(ai.test_key("gsk_secret_echo")["error"], "Error code: 400 - bad key *** given");
}

// --- DM assistant ---

TEST_F(AiManagerTest, DmRequestCarriesLoreAndFocus) {
  write_lore("npcs/mira.json",
             json{{"type", "npc"}, {"data", {{"name", "Mira"}, {"race", "Elfe"}}}});
  AiManager& ai = make();
  groq_->script({{{"reply", "Mira ist eine Elfe."}}});
  EXPECT_EQ(ai.ask_dm("Wer ist Mira?", "NPC-Creator", "de"), "Mira ist eine Elfe.");
  json reqs = groq_chats();
  ASSERT_EQ(reqs.size(), 1u);
  std::string system =
      "Du bist ein Dungeon Master für D&D 5e. Antworte auf Deutsch, präzise, kreativ.\n\n"
      "### HINTERGRUNDWISSEN (Deine Welt):\n- [Npc] Mira: {\"name\": \"Mira\", \"race\": "
      "\"Elfe\"}\n"
      "### ENDE WISSEN\n\n\n\nAKTUELLER FOKUS (UI):\nNPC-Creator";
  EXPECT_EQ(reqs[0]["json"],
            (json{{"model", "openai/gpt-oss-120b"},
                  {"messages", json::array({msg("system", system), msg("user", "Wer ist Mira?")})},
                  {"max_tokens", 4000},
                  {"temperature", 0.85}}));
  EXPECT_EQ(reqs[0]["headers"]["authorization"], std::string("Bearer ") + kKey);
}

TEST_F(AiManagerTest, DmSystemTextByLanguage) {
  AiManager& ai = make();
  struct Case {
    const char* lang;
    const char* system;
  };
  for (Case c :
       {Case{"en", "You are a Dungeon Master for D&D 5e. Answer in English, precise and creative."},
        Case{"EN",
             "Du bist ein Dungeon Master für D&D 5e. Antworte auf Deutsch, präzise, kreativ."},
        Case{"fr",
             "Du bist ein Dungeon Master für D&D 5e. Antworte auf Deutsch, präzise, kreativ."}}) {
    groq_->reset();
    ai.ask_dm("Eine Frage ohne Treffer", "", c.lang);
    EXPECT_EQ(groq_chats()[0]["json"]["messages"][0]["content"], c.system) << c.lang;
  }
  groq_->reset();
  ai.ask_dm("Frage", "Focus", "en");
  EXPECT_EQ(groq_chats()[0]["json"]["messages"][0]["content"],
            "You are a Dungeon Master for D&D 5e. Answer in English, precise and "
            "creative.\n\nCURRENT FOCUS (UI):\nFocus");
}

TEST_F(AiManagerTest, DmRateLimitFallsBackToOllama) {
  AiManager& ai = make();
  groq_->script({{{"error", "rate_limit"}}});
  EXPECT_EQ(ai.ask_dm("Frage"), "Antwort vom Ollama-Stand-in (llama3.2:3b).");
  json reqs = ollama_chats();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["json"],
            (json{{"model", "llama3.2:3b"},
                  {"messages", json::array({msg("system",
                                                "Du bist ein Dungeon Master für D&D 5e. Antworte "
                                                "auf Deutsch, präzise, kreativ."),
                                            msg("user", "Frage")})},
                  {"max_tokens", 800},
                  {"temperature", 0.85},
                  {"keep_alive", "2m"}}));
  // Ollama answering nothing, or not ready: the code.
  ollama_->script({{{"path", "/v1/chat/completions"}, {"reply", ""}}});
  EXPECT_EQ(ai.ask_dm("Frage"), "RATE_LIMIT");
  ollama_->set_models(json::array());
  EXPECT_EQ(ai.ask_dm("Frage"), "RATE_LIMIT");
}

TEST_F(AiManagerTest, DmOtherFailuresBecomeErrorTexts) {
  AiManager& ai = make();
  groq_->script({{{"error", "server"}, {"times", 1}}});
  EXPECT_EQ(
      ai.ask_dm("Frage"),
      R"(KI Fehler: Error code: 500 - {"error":{"message":"Internal Server Error","type":"internal_server_error"}})");
  groq_->script({{{"reply_null", true}, {"times", 1}}});
  EXPECT_EQ(ai.ask_dm("Frage"), json(nullptr));
  EXPECT_EQ(ollama_chats().size(), 0u);
}

TEST_F(AiManagerTest, DirectAndRawCalls) {
  AiManager& ai = make();
  groq_->script({{{"reply", "Groq sagt hallo"}, {"times", 1}}});
  EXPECT_EQ(ai.ask_ai_direct("Hallo", "groq"),
            (json{{"response", "Groq sagt hallo"}, {"model", "groq"}, {"error", nullptr}}));
  groq_->script({{{"error", "rate_limit"}, {"times", 1}}});
  ollama_->set_models(json::array());
  EXPECT_EQ(ai.ask_ai_direct("Hallo", "groq"),
            (json{{"response", nullptr}, {"model", "groq"}, {"error", "RATE_LIMIT"}}));
  groq_->script({{{"reply_null", true}, {"times", 1}}});
  EXPECT_EQ(ai.ask_ai_direct("Hallo", "groq")["error"], "GROQ_FAILED");
  // "GROQ" and the default take the Ollama path.
  EXPECT_EQ(ai.ask_ai_direct("Hallo", "GROQ"),
            (json{{"response", nullptr}, {"model", "ollama"}, {"error", "OLLAMA_NOT_READY"}}));
  EXPECT_EQ(ai.ask_ollama_raw("Hallo"),
            (json{{"response", nullptr}, {"error", "OLLAMA_NOT_READY"}}));
  ollama_->set_models({"mistral:7b", "llama3.1:8b"});
  EXPECT_EQ(ai.ask_ai_direct("Hallo"),
            (json{{"response", "Antwort vom Ollama-Stand-in (llama3.1:8b)."},
                  {"model", "ollama"},
                  {"error", nullptr}}));
  EXPECT_EQ(ai.ask_ollama_raw("Roh")["response"], "Antwort vom Ollama-Stand-in (llama3.1:8b).");
  json reqs = ollama_chats();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["json"]["max_tokens"], 800);
  EXPECT_EQ(reqs[1]["json"]["max_tokens"], 600);
  EXPECT_EQ(reqs[1]["json"]["messages"], json::array({msg("user", "Roh")}));
  ollama_->script({{{"path", "/v1/chat/completions"}, {"reply", ""}}});
  EXPECT_EQ(ai.ask_ollama_raw("Roh"), (json{{"response", ""}, {"error", "NO_RESPONSE"}}));
  EXPECT_EQ(ai.ask_ai_direct("Roh", "auto")["error"], "NO_RESPONSE");
}

// --- rules assistant ---

TEST_F(AiManagerTest, ChatAssistantRoutesByEngineState) {
  AiManager& ai = make(false);
  ollama_->set_models(json::array());
  for (json m : {json("   "), json("\x01\x02"), json(5), json(nullptr)})
    EXPECT_EQ(ai.chat_assistant(m, json::array(), "de", ""),
              (json{{"response", nullptr}, {"engine", nullptr}, {"error", "EMPTY_MESSAGE"}}));
  EXPECT_EQ(ai.chat_assistant("Hallo", json::array(), "de", ""),
            (json{{"response", nullptr}, {"engine", nullptr}, {"error", "NO_KEY"}}));

  ollama_->set_models({"phi3:mini", "qwen2:7b"});
  write_settings(R"({"karvelt_ai_model": "qwen2:7b"})");
  EXPECT_EQ(ai.chat_assistant("Hallo", json::array(), "de", ""),
            (json{{"response", "Antwort vom Ollama-Stand-in (qwen2:7b)."},
                  {"engine", "ollama"},
                  {"error", nullptr}}));
  json reqs = ollama_chats();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["json"]["max_tokens"], 700);
  for (const char* s : {R"({"karvelt_ai_model": "groq"})", R"({"karvelt_ai_model": ""})", "{}",
                        R"({"karvelt_ai_model": "llama3.2"})", "not json"}) {
    write_settings(s);
    EXPECT_EQ(ai.chat_assistant("Hallo", json::array(), "de", "")["response"],
              "Antwort vom Ollama-Stand-in (phi3:mini).")
        << s;
  }
  ollama_->script({{{"path", "/v1/chat/completions"}, {"reply", ""}}});
  EXPECT_EQ(ai.chat_assistant("Hallo", json::array(), "de", ""),
            (json{{"response", nullptr}, {"engine", "ollama"}, {"error", "OLLAMA_FAILED"}}));
}

TEST_F(AiManagerTest, ChatAssistantWithGroq) {
  AiManager& ai = make();
  groq_->script({{{"reply", "  Eine Antwort.  "}, {"times", 1}}});
  json history = json::array({msg("user", "Frage 1"), msg("assistant", "Antwort 1")});
  EXPECT_EQ(ai.chat_assistant("Frage\r\n2", history, "en", "Kreatur"),
            (json{{"response", "Eine Antwort."}, {"engine", "groq"}, {"error", nullptr}}));
  json body = groq_chats()[0]["json"];
  EXPECT_EQ(body["model"], "openai/gpt-oss-120b");
  EXPECT_EQ(body["max_tokens"], 1200);
  EXPECT_EQ(body["temperature"], 0.7);
  EXPECT_EQ(body["reasoning_effort"], "low");
  EXPECT_EQ(body["messages"],
            *assistant_prompt::build_messages("Frage\n2", history, "en", "Kreatur"));

  groq_->script({{{"reply", " \n "}, {"times", 1}}});
  EXPECT_EQ(ai.chat_assistant("Hallo", nullptr, "de", "")["error"], "EMPTY_RESPONSE");

  groq_->script({{{"error", "rate_limit"}, {"times", 2}}});
  EXPECT_EQ(ai.chat_assistant("Hallo", nullptr, "de", ""),
            (json{{"response", "Antwort vom Ollama-Stand-in (llama3.2:3b)."},
                  {"engine", "ollama"},
                  {"error", nullptr}}));
  ollama_->set_models(json::array());
  EXPECT_EQ(ai.chat_assistant("Hallo", nullptr, "de", ""),
            (json{{"response", nullptr}, {"engine", "groq"}, {"error", "RATE_LIMIT"}}));

  groq_->script({{{"status", 500}, {"body", "secret user text"}, {"times", 1}}});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ai.chat_assistant("Hallo", nullptr, "de", ""),
            (json{{"response", nullptr}, {"engine", "groq"}, {"error", "FAILED"}}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[AI] Chat-Widget Fehler: HttpStatus\n");
}

// --- NPC chat ---

TEST_F(AiManagerTest, NpcChatThroughGroqAndItsFallbacks) {
  AiManager& ai = make();
  json npc = {{"name", "Brakka"}, {"markdown_dump", "# Brakka"}};
  groq_->script({{{"reply", "[ANGRIFF] *Brakka schlägt zu.*"}, {"times", 1}}});
  EXPECT_EQ(ai.chat_with_npc(npc, "Ich greife an!", json::array({msg("user", "Hallo")}), nullptr),
            "[ANGRIFF] *Brakka schlägt zu.*");
  json body = groq_chats()[0]["json"];
  EXPECT_EQ(body["model"], "openai/gpt-oss-120b");
  EXPECT_EQ(body["max_tokens"], 250);
  EXPECT_EQ(body["temperature"], 0.85);
  EXPECT_FALSE(body.contains("reasoning_effort"));
  ASSERT_EQ(body["messages"].size(), 3u);
  EXPECT_EQ(body["messages"][2], msg("user", "Ich greife an!"));

  groq_->script({{{"error", "rate_limit"}, {"times", 1}}});
  EXPECT_EQ(ai.chat_with_npc(npc, "Hey", nullptr, nullptr),
            "Antwort vom Ollama-Stand-in (llama3.2:3b).");
  EXPECT_EQ(ollama_chats()[0]["json"]["max_tokens"], 250);
  EXPECT_EQ(ollama_chats()[0]["json"]["messages"], groq_chats()[1]["json"]["messages"]);
  ollama_->set_models(json::array());
  groq_->script({{{"error", "rate_limit"}, {"times", 1}}});
  EXPECT_EQ(ai.chat_with_npc(npc, "Hey", nullptr, nullptr), "RATE_LIMIT");
  groq_->script({{{"status", 502}, {"body", "bad gateway"}, {"times", 1}}});
  EXPECT_EQ(ai.chat_with_npc(npc, "Hey", nullptr, nullptr),
            "**Fehler:** Error code: 502 - bad gateway");
}

TEST_F(AiManagerTest, NpcChatWithoutGroqOrEngineIsSilent) {
  AiManager& ai = make(false);
  EXPECT_EQ(ai.chat_with_npc(json::object(), "Hallo", nullptr, nullptr),
            "**Stille.** (KI nicht bereit)");
  EXPECT_EQ(ollama_chats().size(), 0u);  // a running Ollama is not asked here
}

// --- statblock ---

TEST_F(AiManagerTest, StatblockGoesToOllamaOnly) {
  AiManager& ai = make();
  ollama_->script(
      {{{"path", "/v1/chat/completions"}, {"reply", "NAME: Grak\nHG: 2"}, {"times", 1}}});
  EXPECT_EQ(ai.fill_creature_via_ollama(json{{"name", "Grak"}, {"cr", "2"}}),
            (json{{"response", "NAME: Grak\nHG: 2"}, {"error", nullptr}}));
  json body = ollama_chats()[0]["json"];
  EXPECT_EQ(body["max_tokens"], 2400);
  EXPECT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(groq_chats().size(), 0u);
  ollama_->script({{{"path", "/v1/chat/completions"}, {"error", "server"}, {"times", 1}}});
  EXPECT_EQ(ai.fill_creature_via_ollama(json::object()),
            (json{{"response", nullptr}, {"error", "OLLAMA_FAILED"}}));
  ollama_->set_models(json::array());
  EXPECT_EQ(ai.fill_creature_via_ollama("anything"),
            (json{{"response", nullptr}, {"error", "OLLAMA_NOT_READY"}}));
}

}  // namespace
}  // namespace karvelt
