#include "config/settings_store.h"

#include <stdexcept>

#include "common/log.h"
#include "config/file_lock.h"

namespace karvelt {
namespace fs = std::filesystem;

SettingsStore::SettingsStore(fs::path path) : path_(std::move(path)) {
  std::error_code ec;
  existed_at_startup_ = fs::exists(path_, ec);
}

json read_setting(const fs::path& path, const std::string& key) {
  try {
    std::error_code ec;
    if (!fs::exists(path, ec)) return nullptr;
    json doc = read_json_file(path);
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(key);
    return it == doc.end() ? json(nullptr) : *it;
  } catch (...) {
    return nullptr;
  }
}

json SettingsStore::get(const std::string& key) const { return read_setting(path_, key); }

bool SettingsStore::set(const std::string& key, const json& value) {
  try {
    fs::create_directories(path_.parent_path());
    std::lock_guard<std::mutex> lock(mutex_for_file(path_));
    json doc = json::object();
    if (fs::exists(path_)) {
      doc = read_json_file(path_);
      if (!doc.is_object()) throw std::runtime_error("settings file does not hold an object");
    }
    doc[key] = value;
    write_json_file(path_, doc, 2, JsonEscape::kKeepUnicode);
    return true;
  } catch (const std::exception& e) {
    log_line(std::string("[SETTINGS] Fehler: ") + e.what());
    return false;
  }
}

}  // namespace karvelt
