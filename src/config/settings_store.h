// The settings store: one JSON object in settings.json of the user data folder,
// written with indent 2 and non-ASCII unescaped. Every read opens the file anew;
// nothing is cached, so a value set from one window is read at once in another.
// One store per process, handed to everyone who reads or writes settings; its lock
// serialises read-modify-write cycles, and whole-file atomic writes mean no reader
// ever sees half a file.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "common/json_io.h"

namespace karvelt {

class SettingsStore {
 public:
  // Fixes the path and records whether the file exists now, before anything of this
  // run could write it.
  explicit SettingsStore(std::filesystem::path path);
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool existed_at_startup() const { return existed_at_startup_; }

  // The stored value, or null (also for an unreadable or invalid file).
  json get(const std::string& key) const { return find(key).value_or(nullptr); }

  // The stored value, or nothing when the key is missing or the file unreadable; a
  // stored null is a value.
  std::optional<json> find(const std::string& key) const;

  // Stores `value` under `key`; false (with a log line) when the file cannot be read
  // as an object or written. A failure leaves the file as it was.
  bool set(const std::string& key, const json& value);

 private:
  std::filesystem::path path_;
  bool existed_at_startup_;
  std::mutex write_mu_;
};

}  // namespace karvelt
