// Reading whole files (or their first bytes) into a buffer a thread keeps, for
// readers that go through thousands of files: no allocation and no clearing of
// memory per file, the end seen without an extra read, FIFOs never waited for.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace karvelt {

// A growable byte buffer whose contents are not cleared when it grows (the read
// overwrites them).
class ReadBuffer {
 public:
  char* room(size_t n);  // at least n bytes, the first `keep` kept
  char* room(size_t n, size_t keep);
  size_t capacity() const { return cap_; }
  // Gives memory back after an unusually large file.
  void shrink_to(size_t n);

 private:
  std::unique_ptr<char[]> data_;
  size_t cap_ = 0;
};

// Reads up to `limit` bytes (0: the whole file) of `name`, opened relative to
// `dir_fd` unless that is -1 (then `name` is a path). Answers false when the file
// does not exist; throws std::runtime_error with the reason when it cannot be
// opened or read, or is not a regular file. `bytes` views `buf` until the next
// read; `st` (when given) receives the open file's status.
bool read_regular_file(int dir_fd, const std::string& name, size_t limit, ReadBuffer& buf,
                       std::string_view& bytes, struct stat* st = nullptr);

// As read_regular_file, for a file that the folder's listing has just shown to be a
// regular file (d_type DT_REG): the status is not asked for, the bytes are read until
// the end or `limit`. Answers false when the file has gone meanwhile. Callers that
// do not know the type beforehand use read_regular_file, which refuses FIFOs and
// devices.
bool read_listed_regular_file(int dir_fd, const std::string& name, size_t limit, ReadBuffer& buf,
                              std::string_view& bytes);

}  // namespace karvelt
