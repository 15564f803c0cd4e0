// What the pages export: the ZIP archive of the whole library, a token image and a
// session log.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "common/json_io.h"
#include "library/dialogs.h"
#include "library/library_changes.h"

namespace karvelt {

class FileManager;

// Writes every regular file below `library_root` into a ZIP archive at `dest`:
// Deflate at the default level, entries named by their path relative to the root
// with "/" between the parts, with the files' modification times, in walking order
// (a folder's files as it lists them, then its sub-folders depth first). ZIP64 where
// the classic limits are passed. The archive is written to a temporary file beside
// `dest` and renamed over it, so `dest` never holds half an archive. Throws on
// failure with the reason.
void write_library_zip(const std::filesystem::path& library_root,
                       const std::filesystem::path& dest);

// {success, path} or {success false, error}: "no_library" without a library folder
// (no dialog), "cancelled", or the failure's text.
json export_library_zip(
    const std::filesystem::path& library_root, const ShowDialog& show,
    std::chrono::system_clock::time_point today = std::chrono::system_clock::now());

bool save_token(FileManager& files, const ShowDialog& show, const std::string& b64_data,
                const std::string& name);

// A log saved into the library is announced to `library`.
bool save_session_log(const ShowDialog& show, const std::string& content,
                      const std::string& filename, LibraryChanges* library = nullptr);

}  // namespace karvelt
