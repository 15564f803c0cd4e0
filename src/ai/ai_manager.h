// AiManager: the one object through which the back end talks to language models.
// It owns the lore index and the Groq client, decides when a failed Groq request
// counts as a rate limit (then the local Ollama server answers instead), and serves
// the DM assistant, the rules chat, the NPC chat and the statblock generation.
//
// Thread rule: operations run on bridge threads and may overlap; the manager holds
// no lock across a request. The Groq client is replaced only as a whole by a key
// save; each request takes the client current at its start and uses it to the end.
// The key lives here, in memory beside the client (from GROQ_API_KEY or the
// credentials file at start, then from save_key); the environment is never written.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ai/groq_client.h"
#include "common/json_io.h"
#include "config/credentials.h"
#include "config/settings_store.h"
#include "local_ai/local_engine.h"
#include "lore/lore_manager.h"

namespace karvelt {

struct AiManagerConfig {
  std::optional<std::filesystem::path> library_folder;  // the lore index's folder
  const SettingsStore* settings = nullptr;              // read for karvelt_ai_model
  CredentialsFile* credentials = nullptr;               // where save_key stores the key
  AI_Engine* engine = nullptr;                          // local_brain
  std::string groq_base_url;                            // see groq_base_url()
  std::string groq_api_key;                             // the key at start, may be ""
};

class AiManager {
 public:
  explicit AiManager(AiManagerConfig config);
  AiManager(const AiManager&) = delete;
  AiManager& operator=(const AiManager&) = delete;

  LoreManager lore;

  // --- keys ---
  void _init_ai();
  json get_key_status() const;
  json save_key(const std::string& key);
  json test_key(const std::string& key) const;
  static std::string mask_key(const std::string& key);
  bool has_client() const { return _groq_client.load() != nullptr; }

  // --- credentials file ---
  std::filesystem::path _get_config_path() const;
  json _read_config() const;
  void _write_config(const json& data);

  // --- DM assistant and direct calls ---
  static bool _is_rate_limit(const std::string& failure);
  json ask_dm(const std::string& prompt, const std::string& context = "", const json& lang = "de");
  json ask_ai_direct(const std::string& prompt, const json& model = "auto");
  json ask_ollama_raw(const std::string& prompt);

  // --- rules assistant ---
  json chat_assistant(const json& message, const json& history, const json& lang,
                      const json& ui_context);
  std::optional<std::string> _preferred_ollama_model() const;
  std::optional<std::string> _ollama_chat(const json& messages) const;

  // --- NPC chat and statblock ---
  json chat_with_npc(const json& npc_data, const std::string& user_message, const json& history,
                     const json& speaker_data);
  json fill_creature_via_ollama(const json& params);

  AI_Engine& engine() { return *config_.engine; }

 private:
  std::string current_key() const;
  json groq_chat(const std::shared_ptr<const GroqClient>& client, const GroqChatRequest& r) const;

  AiManagerConfig config_;
  mutable std::mutex key_mu_;  // guards key_; never held across a request
  std::string key_;
  std::atomic<std::shared_ptr<const GroqClient>> _groq_client;
};

}  // namespace karvelt
