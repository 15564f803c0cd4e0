// Viewer sessions: the set of documents open in the viewer, as the page gives it
// (normally a list), stored unchanged.
//
// A library session file is sessions/<YYYY-MM-DD_HH-MM-SS>_<name>.json holding
// {name, created, count, files, notes} (indent 2, non-ASCII unescaped); names sort by
// age. Loading also accepts a file that holds the session data alone. A viewer
// session file, anywhere the user picks, holds the session data alone.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "common/json_io.h"
#include "library/dialogs.h"
#include "library/library_changes.h"

namespace karvelt {

using Clock = std::chrono::system_clock;

// "%Y-%m-%d_%H-%M-%S" in local time.
std::string session_time_stamp(Clock::time_point t);
// Local ISO 8601 without zone; ".ffffff" only when the microseconds are not zero.
std::string iso_local_time(Clock::time_point t);

// The number of elements of session data (members of an object, characters of a
// text); throws for a value without one (null, a number, a boolean).
size_t count_elements(const json& session_data);

// A file name of the sessions folder: not empty, no "/", "\" or ":", not "." or "..".
bool is_plain_file_name(const std::string& name);

// `session_name` null or "": "Session".
json save_session_to_library(LibraryChanges& library, const json& session_data,
                             const json& session_name, const std::string& notes,
                             Clock::time_point now = Clock::now());
json list_saved_sessions(const std::filesystem::path& library_root);
json load_session_from_library(const std::filesystem::path& library_root,
                               const std::string& filename);
bool delete_session_from_library(LibraryChanges& library, const std::string& filename);

// Files chosen in a dialog that lie in the library are announced to `library`.
bool save_viewer_session(const ShowDialog& show, const json& session_data,
                         LibraryChanges* library = nullptr);
json load_viewer_session(const ShowDialog& show);

// Asks where to save, then writes the decoded Base64 (or data URL) bytes.
bool save_screenshot(const ShowDialog& show, const std::string& b64_data,
                     const std::string& filename, LibraryChanges* library = nullptr);

}  // namespace karvelt
