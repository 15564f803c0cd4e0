// A library root in a fresh temporary folder, removed again at the end of a test.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "common/json_io.h"
#include "library/library_changes.h"

namespace karvelt {

class TempLibrary {
 public:
  TempLibrary() : root_(fresh_path()), changes_(root_) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  TempLibrary(const TempLibrary&) = delete;
  TempLibrary& operator=(const TempLibrary&) = delete;
  ~TempLibrary() { std::filesystem::remove_all(root_); }
  const std::filesystem::path& root() const { return root_; }
  // The announcements of this library, for operations that write into it.
  LibraryChanges& changes() { return changes_; }
  std::filesystem::path write(const std::string& rel, const std::string& bytes) const {
    std::filesystem::path p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    write_file_atomic(p, bytes);
    return p;
  }
  std::string read(const std::string& rel) const { return read_file_bytes(root_ / rel); }
  bool exists(const std::string& rel) const { return std::filesystem::exists(root_ / rel); }

 private:
  static std::filesystem::path fresh_path() {
    static std::atomic<int> n{0};
    return std::filesystem::temp_directory_path() /
           ("kv-lib-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  }

  std::filesystem::path root_;
  LibraryChanges changes_;
};

}  // namespace karvelt
