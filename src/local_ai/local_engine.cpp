#include "local_ai/local_engine.h"

#include "common/log.h"
#include "config/paths.h"

namespace karvelt {

AI_Engine::AI_Engine(OllamaClient ollama) : ollama_(std::move(ollama)) {
  if (!env_or_empty("GROQ_API_KEY").empty())
    log_line("[AI] Groq API Key gefunden — lokale Engine wird nur als Fallback geladen.");
  else
    log_line("[AI] Kein Groq Key — lokale Engine wird beim Start geladen.");
}

std::string AI_Engine::generate_response(const std::string&, int, const std::string&) {
  return kLocalNotReadyText;
}

AI_Engine& local_brain() {
  static AI_Engine engine(OllamaClient(ollama_base_url_from_env(), Paths::detect().settings_path));
  return engine;
}

}  // namespace karvelt
