#include "config/credentials.h"

#include <cstdlib>

#include "common/log.h"
#include "config/file_lock.h"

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
    std::lock_guard<std::mutex> lock(mutex_for_file(path_));
    json doc = read();
    if (data.is_object())
      for (auto it = data.begin(); it != data.end(); ++it) doc[it.key()] = it.value();
    write_json_file(path_, doc, 2, JsonEscape::kEscapeNonAscii, 0600);
  } catch (const std::exception& e) {
    log_line(std::string("[AI] Config schreiben fehlgeschlagen: ") + e.what());
  }
}

void CredentialsFile::load_into_environment() const {
  std::error_code ec;
  if (!fs::exists(path_, ec)) return;
  try {
    json doc = read_json_file(path_);
    auto copy = [&](const char* key, const char* var) {
      auto it = doc.find(key);
      if (it == doc.end() || !it->is_string()) return;
      std::string value = it->get<std::string>();
      if (value.empty() || std::getenv(var)) return;
      ::setenv(var, value.c_str(), 0);
    };
    if (!doc.is_object()) throw std::runtime_error("expected an object");
    copy("groq_api_key", "GROQ_API_KEY");
    copy("ngrok_token", "NGROK_AUTH_TOKEN");
  } catch (const std::exception& e) {
    log_line(std::string("[CONFIG] Fehler beim Laden: ") + e.what());
  }
}

}  // namespace karvelt
