// Installation mode: the downloaded bundle, started as "karvelt --install <target>",
// copies the program's own items over the installed ones, shows a small status
// window meanwhile, then starts the installed program and ends.
//
// What must stay true:
// - Only the program's own items are replaced (karvelt, web_creator, templates,
//   assets, Viewer.html); library/ and anything else beside the target is never
//   touched.
// - The installed program is never half old, half new: every item is staged beside
//   its target first, then swapped in by renames (the executable last); a failed
//   attempt undoes its renames and removes its staged copies.
// - An attempt fails while the old program still runs (renaming over a running
//   executable would succeed on Linux and leave it running on the old files): a
//   process of this user whose executable link names the target. Only those PIDs
//   are stopped, never a process found by its name.
// - The copy result's `error` is written before `done` (release order).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/toolkit.h"

namespace karvelt {

inline constexpr const char* kInstallFailedError =
    "Kopieren nach mehreren Versuchen fehlgeschlagen.";
inline constexpr const char* kStatusWindowText =
    "\xF0\x9F\x94\x84  Updating Karvelt...\nPlease wait, the app will restart shortly.";
inline constexpr const char* kErrorBoxTitle = "Karvelt Update fehlgeschlagen";
// The error box's three paragraphs, separated by an empty line.
std::string install_error_message();
// The status window's look: 360 x 100 centred, borderless, on top, a gold line one
// pixel inside the edge, the two lines centred with 14 px of margin.
ToolWindowSpec install_status_window_spec();

// The items of the program itself, in the order they are swapped (the executable,
// named after the target, comes last).
std::vector<std::string> install_item_names();

// Processes of this user, other than this one, whose executable is `target` (also
// when that file has since been replaced or removed: " (deleted)").
std::vector<pid_t> running_instances(const std::filesystem::path& target);

// One copy attempt from the folder of `source_exe` to the folder of `target`.
// Throws std::runtime_error with the failure's description; "Programm läuft noch"
// while an instance of the target runs.
void install_copy_attempt(const std::filesystem::path& source_exe,
                          const std::filesystem::path& target);

struct InstallTiming {
  std::chrono::milliseconds initial_wait{2000};
  std::chrono::milliseconds retry_wait{1000};
  int attempts = 20;
  int term_attempts = 5;  // failed attempts answered by SIGTERM; SIGKILL after
  std::chrono::milliseconds poll{150};
};

struct InstallOptions {
  std::filesystem::path target;      // the installed executable
  std::filesystem::path source_exe;  // the running (new) executable
  Toolkit* toolkit = nullptr;        // null: no display, both windows fail into their log lines
  InstallTiming timing;
  // Starts the target without arguments, detached; answers whether it started.
  std::function<bool(const std::filesystem::path&)> start_target;
};

// Runs installation mode to its end and answers the exit status (0 after a
// successful copy, 1 after a failed one); the caller ends the process.
int run_installation(const InstallOptions& options);

}  // namespace karvelt
