#include "common/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace karvelt {

char* ReadBuffer::room(size_t n) { return room(n, 0); }

char* ReadBuffer::room(size_t n, size_t keep) {
  if (n > cap_) {
    size_t cap = std::max(n, cap_ + cap_ / 2);
    std::unique_ptr<char[]> bigger(new char[cap]);  // not cleared: a read fills it
    if (keep) std::memcpy(bigger.get(), data_.get(), std::min(keep, cap_));
    data_ = std::move(bigger);
    cap_ = cap;
  }
  return data_.get();
}

void ReadBuffer::shrink_to(size_t n) {
  if (cap_ <= n) return;
  data_.reset();
  cap_ = 0;
}

bool read_regular_file(int dir_fd, const std::string& name, size_t limit, ReadBuffer& buf,
                       std::string_view& bytes, struct stat* st_out) {
  // Non-blocking, so that a FIFO with such a name cannot hold the reader.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  int fd = dir_fd >= 0 ? ::openat(dir_fd, name.c_str(), flags) : ::open(name.c_str(), flags);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    throw std::runtime_error(name + ": " + std::strerror(errno));
  }
  auto fail = [&](const char* what) {
    int saved = errno;
    ::close(fd);
    throw std::runtime_error(name + ": " + (what ? what : std::strerror(saved)));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(nullptr);
  if (S_ISDIR(st.st_mode)) fail("Is a directory");
  if (!S_ISREG(st.st_mode)) fail("not a regular file");
  const size_t cap = limit ? limit : SIZE_MAX;
  const size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  // One byte more than the size: a read that stops short of it has met the end.
  size_t want = size < cap ? size + 1 : cap;
  char* p = buf.room(want);
  size_t got = 0;
  for (;;) {
    if (got == want) {
      if (want >= cap) break;
      want = std::min(cap, want + 16384);  // the file grew
      p = buf.room(want, got);
    }
    ssize_t n = ::read(fd, p + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(nullptr);
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got < want) break;  // a regular file reads short only at its end
  }
  ::close(fd);
  bytes = std::string_view(p, got);
  if (st_out) *st_out = st;
  return true;
}

bool read_listed_regular_file(int dir_fd, const std::string& name, size_t limit, ReadBuffer& buf,
                              std::string_view& bytes) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  int fd = dir_fd >= 0 ? ::openat(dir_fd, name.c_str(), flags) : ::open(name.c_str(), flags);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    throw std::runtime_error(name + ": " + std::strerror(errno));
  }
  const size_t cap = limit ? limit : SIZE_MAX;
  // Most files fit the buffer the thread keeps; a read that stops short of the
  // room asked for has met the end of a regular file.
  size_t want = std::min(cap, std::max<size_t>(buf.capacity(), 65536));
  char* p = buf.room(want);
  size_t got = 0;
  for (;;) {
    if (got == want) {
      if (want >= cap) break;
      want = std::min(cap, want * 2);
      p = buf.room(want, got);
    }
    ssize_t n = ::read(fd, p + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      ::close(fd);
      throw std::runtime_error(name + ": " + std::strerror(saved));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got < want) break;
  }
  ::close(fd);
  bytes = std::string_view(p, got);
  return true;
}

}  // namespace karvelt
