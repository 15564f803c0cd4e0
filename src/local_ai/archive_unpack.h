// Unpacking a downloaded tar archive (plain, gzip, zstd, xz, bzip2) with libarchive
// into a folder, refusing anything that would land outside it.
#pragma once

#include <filesystem>
#include <stdexcept>

namespace karvelt {

struct UnpackError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Unpacks `archive` into a fresh folder beside `dest` and, once every entry is on
// disk, puts that folder in the place of `dest` (an earlier `dest` is removed).
// Throws UnpackError, with `dest` as it was and nothing left beside it, when the
// archive cannot be read or holds an entry that is absolute, has a ".." component,
// lies behind a symbolic link of the archive, is a symbolic or hard link pointing out
// of the folder (or anywhere absolute), or is neither a file, folder nor link.
// Set-user-ID, set-group-ID and sticky bits are dropped; the umask applies.
void unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace karvelt
