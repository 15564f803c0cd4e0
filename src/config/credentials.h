// The credentials file: one JSON object with `groq_api_key` and `ngrok_token`, other
// keys carried along. Written with indent 2, every non-ASCII character escaped,
// created with mode 0600. Its values are secrets: never log or answer them.
#pragma once

#include <filesystem>

#include "common/json_io.h"

namespace karvelt {

class CredentialsFile {
 public:
  explicit CredentialsFile(std::filesystem::path path, bool create_parent = false)
      : path_(std::move(path)), create_parent_(create_parent) {}

  const std::filesystem::path& path() const { return path_; }

  // The file's object when it exists and parses, else an empty object. Not logged.
  json read() const;

  // Merges `data` into the file key by key. Failures are logged, not thrown.
  void write(const json& data);

  // Start-up: copies non-empty `groq_api_key` / `ngrok_token` into GROQ_API_KEY /
  // NGROK_AUTH_TOKEN unless those are already set. Never fails outward.
  void load_into_environment() const;

 private:
  std::filesystem::path path_;
  bool create_parent_;
};

}  // namespace karvelt
