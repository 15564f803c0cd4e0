/*
 * Looks up and stores single keys in a JSON file that is parsed afresh on each call. find() takes
 * no lock and turns every failure into "no value", while set() holds the mutex over its whole
 * read, change and write cycle.
 */
#include "config/settings_store.h"

#include <stdexcept>

#include "common/log.h"

namespace karvelt {
namespace fs = std::filesystem;

SettingsStore::SettingsStore(fs::path path) : path_(std::move(path)) {
  std::error_code ec;
  existed_at_startup_ = fs::exists(path_, ec);
}

std::optional<json> SettingsStore::find(const std::string& key) const {
  try {
    std::error_code ec;
    if (!fs::exists(path_, ec)) return std::nullopt;
    json doc = read_json_file(path_);
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find(key);
    // A missing key gives nullopt, whereas a stored null is returned as a value.
    if (it == doc.end()) return std::nullopt;
    return *it;
  } catch (...) {
    return std::nullopt;
  }
}

bool SettingsStore::set(const std::string& key, const json& value) {
  try {
    fs::create_directories(path_.parent_path());
    std::lock_guard<std::mutex> lock(write_mu_);
    json doc = json::object();
    if (fs::exists(path_)) {
      doc = read_json_file(path_);
      // Throwing before the write keeps a file holding, say, an array from being replaced by an
      // object with just this key.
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
