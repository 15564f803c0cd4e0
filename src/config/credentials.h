// The credentials file: one JSON object with `groq_api_key` and `ngrok_token`, other
// keys carried along. Written with indent 2, every non-ASCII character escaped,
// created with mode 0600. Its values are secrets: never log or answer them.
#pragma once

#include <filesystem>
#include <mutex>

#include "common/json_io.h"

namespace karvelt {

class CredentialsFile {
 public:
  explicit CredentialsFile(std::filesystem::path path, bool create_parent = false)
      : path_(std::move(path)), create_parent_(create_parent) {}

  const std::filesystem::path& path() const { return path_; }

  // The file's object when it exists and parses, else an empty object (an invalid
  // file is logged once it is read at start). Its values are never logged.
  json read() const;

  // Merges `data` into the file key by key. Failures are logged, not thrown.
  void write(const json& data);

  // Start-up: the file's object for the configuration to take its keys from; an
  // empty object when the file is missing, and also (with the "[CONFIG]" log line)
  // when it cannot be read or holds no object. Never fails outward.
  json read_at_start() const;

  CredentialsFile(const CredentialsFile&) = delete;
  CredentialsFile& operator=(const CredentialsFile&) = delete;

 private:
  std::filesystem::path path_;
  bool create_parent_;
  std::mutex write_mu_;  // serialises read-modify-write cycles of write()
};

}  // namespace karvelt
