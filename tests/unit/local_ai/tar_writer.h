// Writes tar archives for the tests with libarchive, including entries no careful
// tar tool would write (absolute paths, "..", links pointing out, devices).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace karvelt::testing_support {

struct TarEntry {
  enum Kind { kFile, kDir, kSymlink, kHardlink, kFifo };
  std::string path;
  Kind kind = kFile;
  // Directories and fifos leave it unread.
  std::string data;  // file contents, or the link's target
  int mode = 0644;
};

// "gzip", "zstd" or "none".
inline void write_tar(const std::filesystem::path& out, const std::vector<TarEntry>& entries,
                      const std::string& filter = "gzip") {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // Any other string, "none" among them, adds no filter and leaves a plain tar.
  if (filter == "gzip") archive_write_add_filter_gzip(a);
  if (filter == "zstd") archive_write_add_filter_zstd(a);
  if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK)
    throw std::runtime_error(std::string("tar: ") + archive_error_string(a));
  for (const TarEntry& t : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.path.c_str());
    archive_entry_set_perm(e, t.mode);
    switch (t.kind) {
      case TarEntry::kFile:
        archive_entry_set_filetype(e, AE_IFREG);
        // The size is part of the header, which comes before the contents, so it has to be set
        // before archive_write_header.
        archive_entry_set_size(e, static_cast<la_int64_t>(t.data.size()));
        break;
      case TarEntry::kDir:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case TarEntry::kSymlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, t.data.c_str());
        break;
      case TarEntry::kHardlink:
        // A hard link is a regular entry that names its target; no size is set, since no contents
        // follow its header.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, t.data.c_str());
        break;
      case TarEntry::kFifo:
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
    }
    archive_write_header(a, e);
    if (t.kind == TarEntry::kFile && !t.data.empty())
      archive_write_data(a, t.data.data(), t.data.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and flushes the filter, so the file is complete only
  // after this call.
  archive_write_close(a);
  archive_write_free(a);
}

// Bytes that do not compress (a fixed xorshift sequence).
inline std::string incompressible(size_t n, uint64_t seed = 88172645463325252ull) {
  std::string s(n, '\0');
  // The state must not be zero: shifts and xors keep zero at zero, so seed 0 would give n zero
  // bytes, which compress very well. The same seed gives the same bytes again.
  uint64_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x & 0xff);
  }
  return s;
}

}  // namespace karvelt::testing_support
