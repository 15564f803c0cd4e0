// One mutex per file path, for read-modify-write cycles of files that overlapping
// bridge calls update (settings store, credentials file). Combined with atomic
// whole-file writes, no update is lost and no reader sees half a file.
#pragma once

#include <filesystem>
#include <mutex>

namespace karvelt {

std::mutex& mutex_for_file(const std::filesystem::path& path);

}  // namespace karvelt
