#include "net/url.h"

#include <algorithm>
#include <vector>

#include "common/text.h"

namespace karvelt::net {
namespace fs = std::filesystem;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls `fn(part)` for every '&'-separated part of a query.
template <class Fn>
void for_each_param(std::string_view query, Fn fn) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    size_t end = amp == std::string_view::npos ? query.size() : amp;
    if (fn(query.substr(pos, end - pos))) return;
    if (amp == std::string_view::npos) return;
    pos = amp + 1;
  }
}

bool inside(const fs::path& base, const fs::path& p) {
  auto b = base.begin(), be = base.end();
  auto q = p.begin(), qe = p.end();
  for (; b != be; ++b, ++q)
    if (q == qe || *b != *q) return false;
  return true;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

Target split_target(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::string query_param(std::string_view query, std::string_view key) {
  std::string value;
  for_each_param(query, [&](std::string_view part) {
    size_t eq = part.find('=');
    if (eq == std::string_view::npos || part.substr(0, eq) != key) return false;
    // '+' is a space in form encoding; tokens and ids never hold one.
    value = percent_decode(part.substr(eq + 1)).value_or("");
    return true;
  });
  return value;
}

std::string query_without(std::string_view query, std::string_view key) {
  std::string out;
  for_each_param(query, [&](std::string_view part) {
    if (!part.empty() && part.substr(0, part.find('=')) != key) {
      if (!out.empty()) out.push_back('&');
      out.append(part);
    }
    return false;
  });
  return out;
}

std::string cookie_value(std::string_view header, std::string_view name) {
  size_t pos = 0;
  while (pos < header.size()) {
    while (pos < header.size() && (header[pos] == ' ' || header[pos] == ';')) ++pos;
    size_t end = header.find(';', pos);
    std::string_view part = header.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return "";
}

bool equal_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

std::optional<fs::path> contained_path(const fs::path& folder, std::string_view raw) {
  // Segments are decoded one by one, after splitting: "%2f" must never become a
  // separator, and ".." is judged on what the segment decodes to.
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= raw.size()) {
    size_t slash = raw.find('/', pos);
    size_t end = slash == std::string_view::npos ? raw.size() : slash;
    std::string_view seg = raw.substr(pos, end - pos);
    if (!seg.empty()) {
      std::optional<std::string> part = percent_decode(seg);
      if (!part || part->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos ||
          !is_valid_utf8(*part))
        return std::nullopt;
      if (*part == "..") {
        if (parts.empty()) return std::nullopt;
        parts.pop_back();
      } else if (*part != ".") {
        parts.push_back(std::move(*part));
      }
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::error_code ec;
  fs::path base = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  fs::path candidate = base;
  for (const std::string& p : parts) candidate /= p;
  // Symbolic links inside the folder are followed before the containment check, so a
  // link pointing elsewhere is refused like "..".
  fs::path resolved = fs::weakly_canonical(candidate, ec);
  if (ec || !inside(base, resolved)) return std::nullopt;
  return resolved;
}

const char* mime_type(const fs::path& p) {
  std::string ext = p.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"}, {".json", "application/json"},
      {".svg", "image/svg+xml"}, {".png", "image/png"}, {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"}, {".gif", "image/gif"}, {".webp", "image/webp"},
      {".ico", "image/x-icon"}, {".mp3", "audio/mpeg"}, {".ogg", "audio/ogg"},
      {".wav", "audio/wav"}, {".woff2", "font/woff2"}, {".woff", "font/woff"},
      {".ttf", "font/ttf"}, {".md", "text/markdown; charset=utf-8"},
  };
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

}  // namespace karvelt::net
