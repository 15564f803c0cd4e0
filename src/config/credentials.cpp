/*
 * Reads and merges the credentials JSON file without letting standard exceptions out. Both readers
 * give an empty object on failure, but read() stays silent where read_at_start() logs the reason.
 */
#include "config/credentials.h"

#include <stdexcept>

#include "common/log.h"

namespace karvelt {
namespace fs = std::filesystem;

json CredentialsFile::read() const {
  try {
    std::error_code ec;
    if (!fs::exists(path_, ec)) return json::object();
    json doc = read_json_file(path_);
    return doc.is_object() ? doc : json::object();
  } catch (...) {
    return json::object();
  }
}

void CredentialsFile::write(const json& data) {
  try {
    if (create_parent_) fs::create_directories(path_.parent_path());
    // Held from the read to the end of the write, so that two overlapping calls cannot each start
    // from the same old content and drop the other's keys.
    std::lock_guard<std::mutex> lock(write_mu_);
    json doc = read();
    // The merge is shallow: a nested object in `data` replaces the stored one whole.
    if (data.is_object())
      for (auto it = data.begin(); it != data.end(); ++it) doc[it.key()] = it.value();
    write_json_file(path_, doc, 2, JsonEscape::kEscapeNonAscii, 0600);
  } catch (const std::exception& e) {
    log_line(std::string("[AI] Config schreiben fehlgeschlagen: ") + e.what());
  }
}

json CredentialsFile::read_at_start() const {
  std::error_code ec;
  if (!fs::exists(path_, ec)) return json::object();
  try {
    json doc = read_json_file(path_);
    if (!doc.is_object()) throw std::runtime_error("expected an object");
    return doc;
  } catch (const std::exception& e) {
    log_line(std::string("[CONFIG] Fehler beim Laden: ") + e.what());
    return json::object();
  }
}

}  // namespace karvelt
