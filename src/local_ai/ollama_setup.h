// The one-click Ollama setup: a background job that installs Ollama when no server
// answers (its Linux archive, checked against a pinned SHA-256, unpacked into the
// user data folder and started from there), has the server pull a model and checks
// that it arrived, reporting every step through one progress record.
//
// Thread rule: the job is the only writer of the record. Every step replaces the
// record whole under one lock and readers get a copy, so nobody sees fields of two
// steps. One job at a time: start() takes the job before its thread starts.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/json_io.h"
#include "config/app_config.h"

namespace karvelt {

// The setup progress record.
struct SetupProgress {
  bool running = false;
  std::string step;
  int percent = 0;
  bool done = false;
  std::string error;
  json to_json() const;
  bool operator==(const SetupProgress&) const = default;
};

struct OllamaSetupConfig {
  std::string base_url;               // the server the job probes and pulls from
  std::string ollama_host;            // OLLAMA_HOST handed to the server the job starts
  std::string archive_url;            // Ollama's Linux archive (.tgz or .tar.zst)
  std::string archive_sha256;         // its SHA-256 in hex; empty: nothing is installed
  std::filesystem::path install_dir;  // the archive is unpacked here
  std::filesystem::path temp_root;    // a private folder for the download goes here
  int serve_wait_ms = 30000;          // how long the started server may take to answer
  int serve_poll_ms = 250;
  int after_pull_wait_ms = 1000;
  long download_idle_ms = 60000;  // connect and every wait for data
  long pull_idle_ms = 3600000;
  // Sees every record the job writes, in order, on the job's thread.
  std::function<void(const SetupProgress&)> on_change;

  // The program's values: the Ollama address, archive and checksum of `app`,
  // "ollama" in the user data folder, the system's temporary folder (read now, at
  // start-up, before threads exist).
  static OllamaSetupConfig from_app_config(const AppConfig& app);
};

// The executable the setup unpacks, inside `install_dir`.
std::filesystem::path installed_ollama_executable(const std::filesystem::path& install_dir);

// Why `model` cannot be pulled ("" when it can): empty, over 256 characters, or
// holding white space or control characters.
std::string check_model_name(const std::string& model);

class OllamaSetup {
 public:
  explicit OllamaSetup(OllamaSetupConfig config);  // the record at its start values
  ~OllamaSetup();                                  // a job still running is asked to give up
  OllamaSetup(const OllamaSetup&) = delete;
  OllamaSetup& operator=(const OllamaSetup&) = delete;

  SetupProgress progress() const;

  // {"started": true} and the job for `model` on a thread of its own, or
  // {"started": false, "reason": "already_running"} while a job is under way.
  json start(const std::string& model);

  // Waits until no job runs; false when `timeout_ms` passed first.
  bool wait_until_idle(int timeout_ms) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace karvelt
