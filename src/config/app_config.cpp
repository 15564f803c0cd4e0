/*
 * Builds the configuration in two steps. from_environment() gathers paths, environment variables
 * and build defaults into one value, then take_credentials() fills the two keys the environment
 * left empty. It must run in that order, because the second step treats a non-empty field as
 * already decided.
 */
#include "config/app_config.h"

#include <cstdlib>
#include <filesystem>

#ifndef KARVELT_DEFAULT_OLLAMA_URL
#define KARVELT_DEFAULT_OLLAMA_URL ""
#endif
#ifndef KARVELT_DEFAULT_OLLAMA_SHA256
#define KARVELT_DEFAULT_OLLAMA_SHA256 ""
#endif

namespace karvelt {

AppConfig AppConfig::from_environment() {
  AppConfig c;
  c.paths = Paths::detect();
  // Unset and empty both fall back to the build's default here; the loop then strips every
  // trailing slash, so "host/a//" becomes "host/a".
  c.service_url = env_or_empty("KARVELT_SERVICE_URL");
  if (c.service_url.empty()) c.service_url = KARVELT_DEFAULT_SERVICE_URL;
  while (!c.service_url.empty() && c.service_url.back() == '/') c.service_url.pop_back();
  // A key set to "" on purpose overrides the build's default.
  const char* key = std::getenv("KARVELT_SERVICE_KEY");
  c.service_key = key ? key : KARVELT_DEFAULT_SERVICE_KEY;
  c.groq_base_url = env_or_empty("GROQ_BASE_URL");
  c.groq_api_key = env_or_empty("GROQ_API_KEY");
  // Recorded before take_credentials() can fill the key, since afterwards a key from the file
  // would look the same as one from the environment.
  c.groq_key_from_environment = !c.groq_api_key.empty();
  c.ngrok_auth_token = env_or_empty("NGROK_AUTH_TOKEN");
  c.ollama_host = env_or_empty("OLLAMA_HOST");
  c.ollama_archive_url = env_or_empty("KARVELT_OLLAMA_URL");
  if (c.ollama_archive_url.empty()) c.ollama_archive_url = KARVELT_DEFAULT_OLLAMA_URL;
  c.ollama_archive_sha256 = env_or_empty("KARVELT_OLLAMA_SHA256");
  if (c.ollama_archive_sha256.empty()) c.ollama_archive_sha256 = KARVELT_DEFAULT_OLLAMA_SHA256;
  c.library_dir = env_or_empty("KARVELT_LIBRARY_DIR");
  c.model_url = env_or_empty("KARVELT_MODEL_URL");
  c.model_sha256 = env_or_empty("KARVELT_MODEL_SHA256");
  try {
    // std::stoi throws on an empty text, which the catch absorbs; 0 or 300 parses but fails the
    // range check, so engine_threads stays 0 either way.
    int n = std::stoi(env_or_empty("KARVELT_ENGINE_THREADS"));
    if (n >= 1 && n <= 256) c.engine_threads = n;
  } catch (...) {
    // unset or not a number: the engine's own choice
  }
  const char* update_key = std::getenv("KARVELT_UPDATE_PUBKEY");
  c.update_pubkey = update_key ? update_key : KARVELT_DEFAULT_UPDATE_PUBKEY;
  std::string tmp = env_or_empty("TMPDIR");
  // A relative TMPDIR such as "tmp" is ignored, as its meaning would depend on the working
  // directory.
  c.temp_dir = !tmp.empty() && tmp.front() == '/' ? std::filesystem::path(tmp)
                                                  : std::filesystem::path("/tmp");
  std::error_code ec;
  c.executable_path = std::filesystem::read_symlink("/proc/self/exe", ec);
  c.lobby_secret = env_or_empty("KARVELT_LOBBY_SECRET");
  return c;
}

void AppConfig::take_credentials(const json& credentials) {
  if (!credentials.is_object()) return;
  // Missing keys and values that are not strings are skipped, because get<std::string>() would
  // throw on a number or null.
  auto fill = [&](const char* key, std::string& target) {
    auto it = credentials.find(key);
    if (!target.empty() || it == credentials.end() || !it->is_string()) return;
    target = it->get<std::string>();
  };
  fill("groq_api_key", groq_api_key);
  fill("ngrok_token", ngrok_auth_token);
}

}  // namespace karvelt
