#include "library/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "common/file_read.h"
#include "common/json_scan.h"
#include "common/log.h"
#include "common/text.h"
#include "library/companion_scan.h"

namespace karvelt {
namespace fs = std::filesystem;
namespace {

// The file's bytes as a copy, or nullopt when it does not exist.
std::optional<std::string> read_if_exists(const std::string& path, size_t limit) {
  thread_local ReadBuffer buf;
  std::string_view bytes;
  if (!read_regular_file(-1, path, limit, buf, bytes)) return std::nullopt;
  return std::string(bytes);
}

// Only a non-empty text counts as a name or an image; a member of any other JSON
// type is passed over (scan_companion keeps text alone), so a card's name and image
// are always text.

// "![alt](target)" with neither part crossing a line feed; leftmost match with the
// shortest alt text, target up to the first ")" after the first "](" of the line.
std::optional<std::string> find_markdown_image(std::string_view t) {
  size_t from = 0;
  while ((from = t.find("![", from)) != std::string_view::npos) {
    size_t eol = t.find('\n', from);
    if (eol == std::string_view::npos) eol = t.size();
    size_t open = t.find("](", from + 2);
    if (open != std::string_view::npos && open + 2 <= eol) {
      size_t close = t.find(')', open + 2);
      if (close != std::string_view::npos && close < eol)
        return std::string(t.substr(open + 2, close - open - 2));
    }
    // No later "![" on this line can match either: its "](" and ")" would be these.
    from = eol;
  }
  return std::nullopt;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

// "<img ... src=" followed by a quote; the source runs to the next quote of either
// kind on the same line. Lower case only.
std::optional<std::string> find_html_image(std::string_view t) {
  size_t from = 0;
  while ((from = t.find("<img", from)) != std::string_view::npos) {
    size_t eol = t.find('\n', from);
    if (eol == std::string_view::npos) eol = t.size();
    size_t src = from + 4;
    while ((src = t.find("src=", src)) != std::string_view::npos && src + 4 < eol) {
      if (is_quote(t[src + 4])) {
        size_t start = src + 5;
        size_t end = t.find_first_of("\"'", start);
        if (end != std::string_view::npos && end < eol)
          return std::string(t.substr(start, end - start));
        break;  // a later quoted src= would end at this line's next quote
      }
      src += 4;
    }
    from = eol;
  }
  return std::nullopt;
}

}  // namespace

MarkdownPreview scan_markdown_preview(std::string_view head) {
  MarkdownPreview p;
  if (head.size() >= 2 && head[0] == '#' && head[1] == ' ') {
    std::string_view first =
        head.substr(2, head.find('\n') == std::string_view::npos ? std::string_view::npos
                                                                 : head.find('\n') - 2);
    p.title = trim(first);
  }
  p.image = find_markdown_image(head);
  if (!p.image) p.image = find_html_image(head);
  return p;
}

std::string read_text_head(const fs::path& path, size_t max_chars) {
  // A character takes at most four bytes, a CR LF pair two; one byte more keeps a
  // CR LF at the cut together.
  std::optional<std::string> raw = read_if_exists(path.string(), max_chars * 4 + 1);
  if (!raw) throw std::runtime_error(path.string() + ": No such file or directory");
  std::string head = normalize_newlines(*raw);
  bool valid = true;
  head.resize(utf8_valid_prefix(head, max_chars, &valid));
  if (!valid) throw std::runtime_error("'utf-8' codec can't decode " + path.string());
  return head;
}

std::string read_utf8_text_file(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) throw std::runtime_error(path.string() + ": Is a directory");
  std::string text = read_text_file(path);
  if (!is_valid_utf8(text)) throw std::runtime_error("'utf-8' codec can't decode " + path.string());
  return text;
}

std::string json_companion(const std::string& md_path) {
  if (md_path.size() >= 3 && md_path.compare(md_path.size() - 3, 3, ".md") == 0)
    return md_path.substr(0, md_path.size() - 3) + ".json";
  return md_path;
}

bool is_plain_folder_name(const std::string& name) {
  return name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

namespace {

// `dir` and `name` with one "/" between them, as fs::path's operator/ gives it.
std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

namespace {

// A buffer kept by the thread: a listing reads thousands of files.
ReadBuffer& thread_buffer() {
  thread_local ReadBuffer buf;
  return buf;
}

// What a card shows, as found. `image_raw`, when set, is the image's JSON text as
// the companion holds it in the dump's own form (it views the thread's buffer);
// then `image` is empty.
struct PreviewParts {
  std::string name, image;
  std::string_view image_raw;
};

bool read_listed(int dir_fd, const std::string& name, Listed kind, size_t limit, ReadBuffer& buf,
                 std::string_view& bytes) {
  if (kind == Listed::kMissing) return false;
  if (kind == Listed::kRegular) return read_listed_regular_file(dir_fd, name, limit, buf, bytes);
  return read_regular_file(dir_fd, name, limit, buf, bytes);
}

void find_preview(const std::string& folder_path, const std::string& file_name, int dir_fd,
                  Listed md_kind, Listed companion_kind, bool keep_raw, PreviewParts& p) {
  p.name = file_name.substr(0, file_name.size() >= 3 ? file_name.size() - 3 : 0);
  std::replace(p.name.begin(), p.name.end(), '_', ' ');

  ReadBuffer& buf = thread_buffer();
  std::string_view bytes;
  const std::string companion_name = json_companion(file_name);
  try {
    if (read_listed(dir_fd, dir_fd >= 0 ? companion_name : join(folder_path, companion_name),
                    companion_kind, 0, buf, bytes)) {
      CompanionSlices f = scan_companion_slices(bytes);
      auto first = [](const std::optional<CompanionText>& a,
                      const std::optional<CompanionText>& b) -> const CompanionText* {
        return a && !a->empty() ? &*a : b && !b->empty() ? &*b : nullptr;
      };
      const CompanionText* img = first(f.data_image, f.top_image);
      const CompanionText* n = first(f.data_name, f.top_name);
      if (n) p.name = decode_companion_text(*n);
      if (img && keep_raw && img->dump_form)
        p.image_raw = img->raw;
      else if (img)
        p.image = decode_companion_text(*img);
    }
  } catch (const std::exception& e) {
    log_line("[FILE] Preview JSON Fehler " + join(folder_path, companion_name) + ": " + e.what());
  }
  if (!p.image_raw.empty()) return;  // the buffer holds the image
  buf.shrink_to(1u << 20);

  if (p.image.empty()) {
    const std::string path = join(folder_path, file_name);
    try {
      // A character takes at most four bytes, a CR LF pair two; one byte more keeps
      // a CR LF at the cut together.
      if (!read_listed(dir_fd, dir_fd >= 0 ? file_name : path, md_kind, kPreviewHeadChars * 4 + 1,
                       buf, bytes))
        throw std::runtime_error(path + ": No such file or directory");
      std::string normalized;
      std::string_view head = bytes;
      if (head.find('\r') != std::string_view::npos) head = normalized = normalize_newlines(bytes);
      bool valid = true;
      head = head.substr(0, utf8_valid_prefix(head, kPreviewHeadChars, &valid));
      if (!valid) throw std::runtime_error("'utf-8' codec can't decode " + path);
      MarkdownPreview md = scan_markdown_preview(head);
      if (md.title) p.name = std::move(*md.title);
      if (md.image) p.image = std::move(*md.image);
    } catch (const std::exception& e) {
      log_line("[FILE] Preview MD Fehler " + path + ": " + e.what());
    }
  }
}

}  // namespace

Preview preview_of(const std::string& folder_path, const std::string& file_name, int dir_fd) {
  PreviewParts p;
  find_preview(folder_path, file_name, dir_fd, Listed::kUnknown, Listed::kUnknown, false, p);
  return Preview{std::move(p.name), std::move(p.image)};
}

json parse_file_preview(const fs::path& folder_path, const std::string& file_name,
                        const std::string& folder) {
  Preview p = preview_of(folder_path.string(), file_name);
  json rec = json::object();
  rec["name"] = std::move(p.name);
  rec["path"] = join(folder_path.string(), file_name);
  rec["imageUrl"] = std::move(p.image);
  rec["type"] = folder;
  return rec;
}

FolderEntries folder_entries(const std::string& folder_path) {
  FolderEntries out;
  DIR* d = ::opendir(folder_path.c_str());
  if (!d) return out;
  int fd = ::dirfd(d);
  // The ".json" entries and their types, to know each companion without asking.
  std::unordered_map<std::string, unsigned char> json_types;
  while (dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    size_t n = std::strlen(name);
    unsigned char type = e->d_type;
    if (n >= 5 && std::strcmp(name + n - 5, ".json") == 0) {
      json_types.emplace(std::string(name, n), type);
      continue;
    }
    if (n < 3 || std::strcmp(name + n - 3, ".md") != 0) continue;
    if (type == DT_DIR) continue;
    if (type == DT_UNKNOWN || type == DT_LNK) {
      // A link to a folder is a folder; a link that leads nowhere is still listed.
      struct stat st {};
      if (::fstatat(fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode)) continue;
    }
    out.md.emplace_back(name, n);
    out.md_kind.push_back(type == DT_REG ? Listed::kRegular : Listed::kUnknown);
  }
  ::closedir(d);
  out.companion_kind.reserve(out.md.size());
  for (const std::string& md : out.md) {
    auto it = json_types.find(json_companion(md));
    out.companion_kind.push_back(it == json_types.end() ? Listed::kMissing
                                 : it->second == DT_REG ? Listed::kRegular
                                                        : Listed::kUnknown);
  }
  return out;
}

std::vector<std::string> markdown_names(const std::string& folder_path) {
  return folder_entries(folder_path).md;
}

json category_listing(const fs::path& folder_path, const std::string& folder) {
  json out = json::array();
  const std::string dir = folder_path.string();
  for (const std::string& name : markdown_names(dir)) {
    Preview p = preview_of(dir, name);
    json rec = json::object();
    rec["name"] = std::move(p.name);
    rec["path"] = join(dir, name);
    rec["imageUrl"] = std::move(p.image);
    rec["type"] = folder;
    out.push_back(std::move(rec));
  }
  sort_by_name(out);
  return out;
}

std::string name_key(std::string_view name) {
  if (is_valid_utf8(name)) return std::string(name);
  return to_utf8(to_u32(name));
}

void sort_by_name(json& previews) {
  std::vector<std::string> keys;
  keys.reserve(previews.size());
  for (const json& p : previews) {
    auto it = p.find("name");
    keys.push_back(it != p.end() && it->is_string() ? name_key(it->get_ref<const std::string&>())
                                                    : std::string());
  }
  std::vector<size_t> order(previews.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // UTF-8 keeps code point order byte for byte.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  json sorted = json::array();
  for (size_t i : order) sorted.push_back(std::move(previews[i]));
  previews = std::move(sorted);
}

namespace {

// A JSON string as the compact dump writes it. Malformed UTF-8 (a file name, say)
// takes the dump's own replacement, so both agree byte for byte.
void append_text(std::string& out, std::string_view s) {
  if (is_valid_utf8(s))
    append_json_string(out, s);
  else
    out += dump_compact(json(std::string(s)));
}

}  // namespace

std::string append_preview_card(std::string& out, const std::string& folder_path, int dir_fd,
                                const std::string& file_name, Listed md_kind, Listed companion_kind,
                                std::string_view folder) {
  PreviewParts p;
  find_preview(folder_path, file_name, dir_fd, md_kind, companion_kind, true, p);
  out += "{\"name\":";
  append_text(out, p.name);
  out += ",\"path\":";
  append_text(out, join(folder_path, file_name));
  out += ",\"imageUrl\":";
  // The companion's own bytes are already what the dump would write.
  if (!p.image_raw.empty())
    out += p.image_raw;
  else
    append_text(out, p.image);
  out += ",\"type\":";
  append_text(out, folder);
  out += '}';
  thread_buffer().shrink_to(1u << 20);
  return std::move(p.name);
}

void append_card_json(std::string& out, std::string_view name, std::string_view path,
                      std::string_view image, std::string_view folder) {
  out += "{\"name\":";
  append_text(out, name);
  out += ",\"path\":";
  append_text(out, path);
  out += ",\"imageUrl\":";
  append_text(out, image);
  out += ",\"type\":";
  append_text(out, folder);
  out += '}';
}

}  // namespace karvelt
