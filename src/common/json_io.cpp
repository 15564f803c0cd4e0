#include "common/json_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/text.h"

namespace karvelt {
namespace fs = std::filesystem;

JsonTooDeep::JsonTooDeep(std::size_t limit)
    : std::runtime_error("JSON nested deeper than " + std::to_string(limit) + " levels") {}

bool json_text_depth_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

bool json_depth_within(const json& value, std::size_t limit) {
  // Depth-first with an explicit stack of (container, depth).
  std::vector<std::pair<const json*, std::size_t>> stack{{&value, 1}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    if (depth > limit) return false;
    for (const json& child : *v)
      if (child.is_structured()) stack.emplace_back(&child, depth + 1);
  }
  return true;
}

std::string dump_json(const json& value, int indent, JsonEscape escape) {
  if (!json_depth_within(value, kMaxJsonDepth)) throw JsonTooDeep(kMaxJsonDepth);
  // Invalid UTF-8 in a value must not make a save throw; it becomes U+FFFD.
  return value.dump(indent, ' ', escape == JsonEscape::kEscapeNonAscii,
                    json::error_handler_t::replace);
}

std::string dump_compact(const json& value) {
  if (!json_depth_within(value, kMaxJsonDepth)) throw JsonTooDeep(kMaxJsonDepth);
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json parse_json(std::string_view text) {
  if (!json_text_depth_within(text, kMaxJsonDepth)) throw JsonTooDeep(kMaxJsonDepth);
  return json::parse(text.begin(), text.end());
}

std::string read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return std::move(out).str();
}

std::string read_text_file(const fs::path& path) {
  return normalize_newlines(read_file_bytes(path));
}

json read_json_file(const fs::path& path) { return parse_json(read_text_file(path)); }

namespace {

std::string errno_text(const std::string& what, const fs::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
  static std::atomic<unsigned> counter{0};
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  fs::path tmp = dir / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) +
                        "-" + std::to_string(counter.fetch_add(1)));
  // An existing target keeps its permissions (the credentials file stays 0600).
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error(errno_text("cannot create", tmp));
  ::fchmod(fd, mode);  // the umask must not widen or narrow what was asked for
  bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    errno = saved;
    throw std::runtime_error(errno_text("cannot write", path));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    throw std::runtime_error(errno_text("cannot replace", path));
  }
}

void write_json_file(const fs::path& path, const json& value, int indent, JsonEscape escape,
                     unsigned mode) {
  write_file_atomic(path, dump_json(value, indent, escape), mode);
}

}  // namespace karvelt
