#include "local_ai/local_engine.h"

#include "common/log.h"

namespace karvelt {

AI_Engine::AI_Engine(OllamaClient ollama, bool groq_key_in_environment)
    : ollama_(std::move(ollama)) {
  if (groq_key_in_environment)
    log_line("[AI] Groq API Key gefunden — lokale Engine wird nur als Fallback geladen.");
  else
    log_line("[AI] Kein Groq Key — lokale Engine wird beim Start geladen.");
}

std::string AI_Engine::generate_response(const std::string&, int, const std::string&) {
  return kLocalNotReadyText;
}

}  // namespace karvelt
