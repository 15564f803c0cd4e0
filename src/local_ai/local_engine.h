// AI_Engine: the local model object of the process (`local_brain`), made and owned
// by the start-up and handed to those who need it. It carries the Ollama client and
// the in-process engine. In this build no in-process engine
// can load: `is_local_ready` stays false and `generate_response` answers the
// not-ready text, so callers take their "not ready" paths honestly.
//
// Thread rule: the Ollama operations keep no state; `is_local_ready` is an atomic
// flag that only the engine loader may set (release), readers load it (acquire).
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "common/json_io.h"
#include "local_ai/ollama_client.h"

namespace karvelt {

inline constexpr const char* kLocalNotReadyText =
    "Lokale KI ist noch nicht bereit. Bitte warten oder Modell herunterladen.";
inline constexpr const char* kDefaultSystemInstruction = "Du bist ein DM Assistent.";

class AI_Engine {
 public:
  // Writes the construction line, which says whether GROQ_API_KEY was set when the
  // program started (the credentials file is read only after this object exists).
  AI_Engine(OllamaClient ollama, bool groq_key_in_environment);
  AI_Engine(const AI_Engine&) = delete;
  AI_Engine& operator=(const AI_Engine&) = delete;

  bool is_local_ready() const { return is_local_ready_.load(std::memory_order_acquire); }

  // The completion of `prompt` by the in-process engine; the not-ready text while
  // no engine is loaded.
  std::string generate_response(const std::string& prompt, int max_tokens = 300,
                                const std::string& system_instruction = kDefaultSystemInstruction);

  bool is_ollama_ready() const { return ollama_.is_ready(); }
  std::optional<std::string> ask_via_ollama(
      const json& messages, int max_tokens = 800,
      const std::optional<std::string>& preferred_model = {}) const {
    return ollama_.ask(messages, max_tokens, preferred_model);
  }
  OllamaStatus get_ollama_status() const { return ollama_.status(); }
  const OllamaClient& ollama() const { return ollama_; }

 private:
  OllamaClient ollama_;
  std::atomic<bool> is_local_ready_{false};
};

}  // namespace karvelt
