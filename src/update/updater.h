// Updates: the manifest check, the signed download of a new bundle, and the hand-off
// to the new program's installation mode (update/install_mode.h).
//
// On Linux a release is a ZIP of the whole bundle (`karvelt` beside `web_creator/`,
// `templates/`, `assets/`), signed with Ed25519 over the ZIP's bytes. Nothing from a
// download runs unless its signature verifies against the configured key; an empty
// or malformed key fails every update.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/json_io.h"

namespace karvelt {

// ---------------------------------------------------------------- versions

// A version as its dotted parts, each one or more ASCII digits with leading zeros
// dropped ("0" stays). Any other text is 0.0.0.
std::vector<std::string> parse_version(std::string_view text);
// Compares part by part as numbers of any length; a prefix of a longer version is
// the smaller. Answers <0, 0, >0.
int compare_versions(const std::vector<std::string>& a, const std::vector<std::string>& b);
bool version_is_newer(std::string_view candidate, std::string_view current);

// ---------------------------------------------------------------- the check

inline constexpr const char* kUpdateUserAgent = "Karvelt-App-Client";
inline constexpr uint64_t kManifestMaxBytes = 1u << 20;

// check_for_updates against `service_url` (no trailing "/"): one of the three
// answer shapes, members in their fixed order.
json check_for_updates(const std::string& service_url, const std::string& current_version);

// ---------------------------------------------------------------- the job

// An Ed25519 public key from 64 hex digits; empty when the text is anything else.
std::string parse_update_key(std::string_view hex);

// Whether `signature` (64 bytes) signs the file's bytes under `raw_key` (32 bytes).
// The file is mapped read-only, never read onto the heap. Throws std::runtime_error
// with the reason when the check cannot be made or fails.
void verify_file_signature(const std::filesystem::path& file, const std::string& signature,
                           const std::string& raw_key);

// The signature file's body: 64 raw bytes, or their Base64 text (white space around
// and inside ignored). Throws std::runtime_error otherwise.
std::string decode_signature(const std::string& body);

struct UnpackLimits {
  uint64_t max_entries = 20000;
  uint64_t max_total_bytes = 4ull << 30;
};

// Unpacks the ZIP into `dest` (which must not exist yet). Every entry is checked
// before anything is written: an absolute name, a ".." part, a symbolic link or
// other special file, too many entries or too many bytes fail the whole unpack. The
// result must hold a regular `karvelt` (made 0755) and a `web_creator/` folder.
// Throws std::runtime_error with the reason.
void unpack_bundle(const std::filesystem::path& zip_path, const std::filesystem::path& dest,
                   const UnpackLimits& limits = {});

// Makes the job's private folder "karvelt-update-XXXXXX" (mode 0700) in `temp_dir`,
// after removing older such folders that belong to this user. Throws on failure.
std::filesystem::path make_private_update_dir(const std::filesystem::path& temp_dir);

struct UpdateJobConfig {
  std::string download_url;
  std::string raw_key;             // parse_update_key's result; empty fails
  std::filesystem::path temp_dir;  // the system's temporary folder
  std::filesystem::path running_executable;
  long connect_timeout_ms = 60000;
  long idle_timeout_ms = 60000;
  int hand_off_delay_ms = 500;
  UnpackLimits limits;
};

// What the job does to the program around it.
struct UpdateJobHooks {
  // "window.updateProgress(percent)" in the main window; failures are ignored.
  std::function<void(int percent)> progress;
  // Closes the main window as a confirmed quit, after the new program has started.
  std::function<void()> hand_off;
  // Starts the new program detached; answers its PID, or -1 with `*error` set.
  std::function<pid_t(const std::vector<std::string>& argv, std::string* error)> spawn;
};

// One download job, start to finish, on the calling thread. Answers true after the
// hand-off; on failure logs "[UPDATE] Fehler beim Download: {e}" with the details on
// standard error, reports -1, and answers false.
bool run_update_job(const UpdateJobConfig& config, const UpdateJobHooks& hooks);

// perform_update: one job at a time, each on a thread of its own that does not keep
// the process alive.
class Updater {
 public:
  Updater(UpdateJobConfig base, UpdateJobHooks hooks)
      : base_(std::move(base)), hooks_(std::move(hooks)) {}
  // Starts a job for `download_url` unless one runs ("[UPDATE] Download läuft
  // bereits."). Answers whether a job was started.
  bool start(const std::string& download_url);
  bool running() const { return running_.load(std::memory_order_acquire); }

 private:
  UpdateJobConfig base_;
  UpdateJobHooks hooks_;
  std::atomic<bool> running_{false};
};

}  // namespace karvelt
