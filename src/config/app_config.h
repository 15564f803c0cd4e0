// The program's configuration: the environment and the credentials file, read once
// at start into one value that is never changed afterwards. Nothing reads the
// environment after threads exist and nothing writes it: getenv beside setenv in
// another thread is a data race, and child processes get what they need passed
// explicitly.
#pragma once

#include <string>

#include "common/json_io.h"
#include "config/paths.h"

namespace karvelt {

struct AppConfig {
  Paths paths;
  std::string service_url;                 // the maker's web service, no trailing "/"
  std::string service_key;                 // the key its feedback request carries
  std::string groq_base_url;               // GROQ_BASE_URL as given (empty: Groq's own)
  std::string groq_api_key;                // GROQ_API_KEY, else the credentials file's
  bool groq_key_from_environment = false;  // GROQ_API_KEY was set before start
  std::string ngrok_auth_token;            // NGROK_AUTH_TOKEN, else the credentials file's
  std::string ollama_host;                 // OLLAMA_HOST as given (empty: Ollama's default)
  // Ollama's Linux archive for the setup and its SHA-256: KARVELT_OLLAMA_URL and
  // KARVELT_OLLAMA_SHA256 when set, else the build's.
  std::string ollama_archive_url;
  std::string ollama_archive_sha256;
  std::string library_dir;   // KARVELT_LIBRARY_DIR as given (empty: not set)
  std::string model_url;     // KARVELT_MODEL_URL as given (empty: the build's address)
  std::string model_sha256;  // KARVELT_MODEL_SHA256 as given (empty: the build's)
  int engine_threads = 0;    // KARVELT_ENGINE_THREADS, 1..256 (0: half the processors)
  // The Ed25519 key (64 hex digits) update bundles must be signed with:
  // KARVELT_UPDATE_PUBKEY when set (even empty), else the build's.
  std::string update_pubkey;
  std::filesystem::path temp_dir;         // TMPDIR when set and absolute, else /tmp
  std::filesystem::path executable_path;  // the running executable (/proc/self/exe)
  std::string lobby_secret;               // KARVELT_LOBBY_SECRET (empty: the lobby draws one)

  // Reads the environment and the executable's location.
  static AppConfig from_environment();

  // Fills the Groq key and the ngrok token from the credentials file's object where
  // the environment gave none; an empty text fills nothing.
  void take_credentials(const json& credentials);
};

}  // namespace karvelt
