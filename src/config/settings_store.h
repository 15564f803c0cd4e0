// The settings store: one JSON object in settings.json of the user data folder,
// written with indent 2 and non-ASCII unescaped. Every read opens the file anew;
// nothing is cached, so a value set from one window is read at once in another.
#pragma once

#include <filesystem>
#include <string>

#include "common/json_io.h"

namespace karvelt {

class SettingsStore {
 public:
  // Fixes the path and records whether the file exists now, before anything of this
  // run could write it.
  explicit SettingsStore(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }
  bool existed_at_startup() const { return existed_at_startup_; }

  // The stored value, or null (also for an unreadable or invalid file).
  json get(const std::string& key) const;

  // Stores `value` under `key`; false (with a log line) when the file cannot be read
  // as an object or written. A failure leaves the file as it was.
  bool set(const std::string& key, const json& value);

 private:
  std::filesystem::path path_;
  bool existed_at_startup_;
};

// Reads one key of the settings file at `path` without a store object.
json read_setting(const std::filesystem::path& path, const std::string& key);

}  // namespace karvelt
