#include "ai/ai_manager.h"

#include <mutex>

#include "ai/assistant_prompt.h"
#include "ai/npc_chat.h"
#include "ai/statblock.h"
#include "common/log.h"
#include "common/text.h"

namespace karvelt {
namespace fs = std::filesystem;
namespace {

constexpr const char* kDmModel = "openai/gpt-oss-120b";
constexpr const char* kKeyTestModel = "openai/gpt-oss-20b";
constexpr const char* kInvalidKeyText = "Ungültiger API-Key. Bitte prüfe ob der Key korrekt ist.";
constexpr const char* kNpcSilence = "**Stille.** (KI nicht bereit)";

json message(const char* role, const std::string& content) {
  json m = json::object();
  m["role"] = role;
  m["content"] = content;
  return m;
}

bool is_en(const json& lang) {
  return lang.is_string() && lang.get_ref<const std::string&>() == "en";
}

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

json dm_result(json response, const char* model, json error) {
  json r = json::object();
  r["response"] = std::move(response);
  r["model"] = model;
  r["error"] = std::move(error);
  return r;
}

json chat_result(json response, json engine, json error) {
  json r = json::object();
  r["response"] = std::move(response);
  r["engine"] = std::move(engine);
  r["error"] = std::move(error);
  return r;
}

json raw_result(json response, json error) {
  json r = json::object();
  r["response"] = std::move(response);
  r["error"] = std::move(error);
  return r;
}

}  // namespace

AiManager::AiManager(AiManagerConfig config)
    : lore(config.library_folder), config_(std::move(config)), key_(config_.groq_api_key) {
  _groq_client.store(nullptr);
  _init_ai();
}

std::string AiManager::current_key() const {
  std::lock_guard<std::mutex> lock(key_mu_);
  return trim(key_);
}

void AiManager::_init_ai() {
  std::string key = current_key();
  if (key.empty()) {
    _groq_client.store(nullptr);
    log_line("[AI] Kein GROQ_API_KEY — nur lokale KI verfügbar.");
    return;
  }
  try {
    _groq_client.store(std::make_shared<const GroqClient>(key, config_.groq_base_url));
    log_line("[AI] Groq verbunden.");
  } catch (const std::exception& e) {
    _groq_client.store(nullptr);
    log_line(std::string("[AI] Groq Fehler: ") + e.what());
  }
}

std::string AiManager::mask_key(const std::string& key) {
  size_t n = count_code_points(key);
  if (n == 0) return "";
  if (n <= 12) return "***";
  std::u32string cps = to_u32(key);
  return to_utf8(std::u32string_view(cps).substr(0, 8)) + "..." +
         to_utf8(std::u32string_view(cps).substr(cps.size() - 4));
}

json AiManager::get_key_status() const {
  std::string key = current_key();
  json r = json::object();
  r["has_key"] = !key.empty();
  r["masked"] = mask_key(key);
  r["connected"] = has_client();
  return r;
}

json AiManager::save_key(const std::string& key) {
  std::string trimmed = trim(key);
  _write_config(json{{"groq_api_key", trimmed}});
  {
    std::lock_guard<std::mutex> lock(key_mu_);
    key_ = trimmed;
  }
  _init_ai();
  json r = json::object();
  r["success"] = true;
  r["connected"] = has_client();
  return r;
}

json AiManager::test_key(const std::string& key) const {
  std::string trimmed = trim(key);
  json r = json::object();
  if (trimmed.empty()) {
    r["success"] = false;
    r["error"] = "Kein Key eingegeben.";
    return r;
  }
  try {
    GroqClient probe(trimmed, config_.groq_base_url);
    GroqChatRequest req;
    req.model = kKeyTestModel;
    req.messages = json::array({message("user", "Say OK.")});
    req.max_tokens = 5;
    probe.chat(req);
    r["success"] = true;
  } catch (const std::exception& e) {
    std::string failure = e.what();
    std::string lower = to_lower(failure);
    bool invalid = failure.find("401") != std::string::npos ||
                   lower.find("invalid_api_key") != std::string::npos ||
                   lower.find("authentication") != std::string::npos;
    r["success"] = false;
    r["error"] = invalid ? kInvalidKeyText : failure;
  }
  return r;
}

fs::path AiManager::_get_config_path() const {
  return config_.credentials ? config_.credentials->path() : fs::path();
}

json AiManager::_read_config() const {
  return config_.credentials ? config_.credentials->read() : json::object();
}

void AiManager::_write_config(const json& data) {
  if (config_.credentials) config_.credentials->write(data);
}

bool AiManager::_is_rate_limit(const std::string& failure) {
  std::string s = to_lower(failure);
  auto has = [&](const char* w) { return s.find(w) != std::string::npos; };
  return has("429") || has("rate_limit") || has("rate limit") || (has("tokens") && has("limit"));
}

json AiManager::groq_chat(const std::shared_ptr<const GroqClient>& client,
                          const GroqChatRequest& r) const {
  return client->chat(r);
}

json AiManager::ask_dm(const std::string& prompt, const std::string& context, const json& lang) {
  std::shared_ptr<const GroqClient> client = _groq_client.load();
  if (!client) return "NO_KEY";
  std::optional<std::string> system;
  try {
    std::string background = lore.get_context_string(prompt + " " + context);
    const bool en = is_en(lang);
    std::string text =
        en ? "You are a Dungeon Master for D&D 5e. Answer in English, precise and creative."
           : "Du bist ein Dungeon Master für D&D 5e. Antworte auf Deutsch, präzise, kreativ.";
    if (!background.empty()) text += "\n\n" + background;
    if (!context.empty())
      text += std::string("\n\n") + (en ? "CURRENT FOCUS (UI)" : "AKTUELLER FOKUS (UI)") + ":\n" +
              context;
    system = text;
    GroqChatRequest req;
    req.model = kDmModel;
    req.messages = json::array({message("system", text), message("user", prompt)});
    req.max_tokens = 4000;
    req.temperature = 0.85;
    return groq_chat(client, req);
  } catch (const std::exception& e) {
    std::string failure = e.what();
    if (!_is_rate_limit(failure)) return "KI Fehler: " + failure;
    if (engine().is_ollama_ready()) {
      json msgs =
          json::array({message("system", system.value_or("You are a D&D 5e Dungeon Master.")),
                       message("user", prompt)});
      std::optional<std::string> answer = engine().ask_via_ollama(msgs, 800);
      if (non_empty(answer)) return *answer;
    }
    return "RATE_LIMIT";
  }
}

json AiManager::ask_ai_direct(const std::string& prompt, const json& model) {
  if (model.is_string() && model.get_ref<const std::string&>() == "groq") {
    json result = ask_dm(prompt, "", "de");
    std::string text = result.is_string() ? result.get<std::string>() : "";
    if (!text.empty() && text != "NO_KEY" && text != "RATE_LIMIT")
      return dm_result(text, "groq", nullptr);
    return dm_result(nullptr, "groq", text.empty() ? "GROQ_FAILED" : text);
  }
  if (!engine().is_ollama_ready()) return dm_result(nullptr, "ollama", "OLLAMA_NOT_READY");
  std::optional<std::string> answer =
      engine().ask_via_ollama(json::array({message("user", prompt)}), 800);
  if (non_empty(answer)) return dm_result(*answer, "ollama", nullptr);
  return dm_result(answer ? json(*answer) : json(nullptr), "ollama", "NO_RESPONSE");
}

json AiManager::ask_ollama_raw(const std::string& prompt) {
  if (!engine().is_ollama_ready()) return raw_result(nullptr, "OLLAMA_NOT_READY");
  std::optional<std::string> answer =
      engine().ask_via_ollama(json::array({message("user", prompt)}), 600);
  if (non_empty(answer)) return raw_result(*answer, nullptr);
  return raw_result(answer ? json(*answer) : json(nullptr), "NO_RESPONSE");
}

std::optional<std::string> AiManager::_preferred_ollama_model() const {
  json v = config_.settings ? config_.settings->get("karvelt_ai_model") : json(nullptr);
  if (!v.is_string()) return std::nullopt;
  std::string m = v.get<std::string>();
  if (m.empty() || m == "groq") return std::nullopt;
  return m;
}

std::optional<std::string> AiManager::_ollama_chat(const json& messages) const {
  return config_.engine->ask_via_ollama(messages, 700, _preferred_ollama_model());
}

json AiManager::chat_assistant(const json& message_in, const json& history, const json& lang_in,
                               const json& ui_context) {
  const json lang = is_en(lang_in) ? "en" : "de";
  std::optional<json> messages =
      assistant_prompt::build_messages(message_in, history, lang, ui_context);
  if (!messages) return chat_result(nullptr, nullptr, "EMPTY_MESSAGE");

  std::shared_ptr<const GroqClient> client = _groq_client.load();
  if (!client) {
    if (!engine().is_ollama_ready()) return chat_result(nullptr, nullptr, "NO_KEY");
    std::optional<std::string> answer = _ollama_chat(*messages);
    if (non_empty(answer)) return chat_result(*answer, "ollama", nullptr);
    return chat_result(nullptr, "ollama", "OLLAMA_FAILED");
  }
  try {
    GroqChatRequest req;
    req.model = kDmModel;
    req.messages = *messages;
    req.max_tokens = 1200;
    req.temperature = 0.7;
    req.reasoning_effort = "low";
    json content = groq_chat(client, req);
    std::string text = trim(content.is_string() ? content.get<std::string>() : "");
    if (text.empty()) return chat_result(nullptr, "groq", "EMPTY_RESPONSE");
    return chat_result(text, "groq", nullptr);
  } catch (const std::exception& e) {
    if (_is_rate_limit(e.what())) {
      if (engine().is_ollama_ready()) {
        std::optional<std::string> answer = _ollama_chat(*messages);
        if (non_empty(answer)) return chat_result(*answer, "ollama", nullptr);
      }
      return chat_result(nullptr, "groq", "RATE_LIMIT");
    }
    // Only the kind of failure: its description could hold the user's text.
    auto* groq = dynamic_cast<const GroqError*>(&e);
    log_line("[AI] Chat-Widget Fehler: " + (groq ? groq->kind() : std::string("InternalError")));
    return chat_result(nullptr, "groq", "FAILED");
  }
}

json AiManager::chat_with_npc(const json& npc_data, const std::string& user_message,
                              const json& history, const json& speaker_data) {
  std::string system = npc_chat::build_system_prompt(npc_data, speaker_data);
  json hist = npc_chat::history_messages(history);
  json messages = npc_chat::build_messages(system, hist, user_message);
  try {
    if (std::shared_ptr<const GroqClient> client = _groq_client.load()) {
      GroqChatRequest req;
      req.model = kDmModel;
      req.messages = messages;
      req.max_tokens = 250;
      req.temperature = 0.85;
      return groq_chat(client, req);
    }
    if (engine().is_local_ready())
      return engine().generate_response(
          npc_chat::build_inprocess_prompt(system, hist, user_message));
    return kNpcSilence;
  } catch (const std::exception& e) {
    std::string failure = e.what();
    if (!_is_rate_limit(failure)) return "**Fehler:** " + failure;
    if (engine().is_ollama_ready()) {
      std::optional<std::string> answer = engine().ask_via_ollama(messages, 250);
      if (non_empty(answer)) return *answer;
    }
    return "RATE_LIMIT";
  }
}

json AiManager::fill_creature_via_ollama(const json& params) {
  if (!engine().is_ollama_ready()) return raw_result(nullptr, "OLLAMA_NOT_READY");
  statblock::Hints hints = statblock::read_hints(params);
  std::optional<std::string> answer =
      engine().ask_via_ollama(statblock::build_messages(hints), 2400);
  if (non_empty(answer)) return raw_result(*answer, nullptr);
  return raw_result(nullptr, "OLLAMA_FAILED");
}

}  // namespace karvelt
