// The client of the local Ollama server: readiness, the installed models, and chat
// completions over its OpenAI-compatible endpoint.
//
// The server's address comes from OLLAMA_HOST as read at start (Ollama's own
// variable: "host", "host:port" or a URL; default 127.0.0.1:11434). The object keeps
// no state between calls: every chat request fetches the model list and reads the
// keep-alive setting afresh, so any thread may call it at any time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json_io.h"
#include "config/settings_store.h"

namespace karvelt {

// The base address ("http://127.0.0.1:11434") for an OLLAMA_HOST value.
std::string ollama_base_url(const std::string& ollama_host);

// The model names of a GET /api/tags answer, in the server's order (no "models":
// none). Throws std::exception when the text is not an answer of that form.
std::vector<std::string> parse_ollama_models(const std::string& body);

struct OllamaStatus {
  bool running = false;
  bool has_model = false;  // a "llama3" or "mistral" family model is installed
  std::vector<std::string> models;
  json to_json() const;
};

class OllamaClient {
 public:
  // `settings`: read for `ollama_keep_alive` (null: the default); outlives the client.
  OllamaClient(std::string base_url, const SettingsStore* settings);

  const std::string& base_url() const { return base_url_; }

  // True when GET /api/tags answers 200 within 2 s and lists at least one model.
  bool is_ready() const;

  // running/has_model/models; the not-running record on any failure. Not logged.
  OllamaStatus status() const;

  // The first choice's message content, or nullopt on any failure (logged as
  // "[Ollama] Fehler: ..."). No models installed: nullopt without a log line.
  std::optional<std::string> ask(const json& messages, int max_tokens = 800,
                                 const std::optional<std::string>& preferred_model = {}) const;

  // The model `ask` would use for these installed names, or "" when there is none.
  static std::string choose_model(const std::vector<std::string>& installed,
                                  const std::optional<std::string>& preferred);

  // `ollama_keep_alive` from the settings file, "2m" when it cannot be read.
  json keep_alive() const;

 private:
  std::string base_url_;
  const SettingsStore* settings_;
};

}  // namespace karvelt
