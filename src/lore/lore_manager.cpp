#include "lore/lore_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/stringoptions.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "common/json_values.h"
#include "common/log.h"
#include "common/text.h"

namespace karvelt {
namespace fs = std::filesystem;
namespace {

constexpr size_t kSummaryChars = 1000;
const char* const kSearchedFields[] = {"race",    "occupation", "description", "bio",  "secrets",
                                       "history", "plot",       "antagonist",  "theme"};

// The text a field contributes: numbers in decimal, true as "True"; a list or an
// object contributes the texts of its elements, joined by blanks, so keywords find
// them.
std::string text_form(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case json::value_t::null:
      return "";
    case json::value_t::array:
    case json::value_t::object: {
      std::string out;
      for (const auto& el : v) {
        std::string part = text_form(el);
        if (part.empty()) continue;
        if (!out.empty()) out.push_back(' ');
        out += part;
      }
      return out;
    }
    default:
      return dump_compact(v);
  }
}

// First character in title case, all others in lower case (full mappings).
std::string capitalize(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  u.toTitle(nullptr, icu::Locale::getRoot(),
            U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT);
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool valid_utf8(const std::string& s) { return to_utf8(to_u32(s)) == s; }

bool contains(const std::string& haystack, const std::string& needle) {
  if (needle.empty()) return true;
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

// The bit of a byte trigram in LoreEntry::text_trigrams (4096 bits).
uint16_t trigram_bit(const char* p) {
  uint32_t v = (static_cast<uint32_t>(static_cast<unsigned char>(p[0])) << 16) |
               (static_cast<uint32_t>(static_cast<unsigned char>(p[1])) << 8) |
               static_cast<unsigned char>(p[2]);
  return static_cast<uint16_t>((v * 2654435761u) >> 20);
}

std::vector<uint16_t> trigram_bits(const std::string& s) {
  std::vector<uint16_t> bits;
  for (size_t i = 0; i + 3 <= s.size(); ++i) bits.push_back(trigram_bit(s.data() + i));
  return bits;
}

// False only when `word` (3 bytes or more) cannot occur in the entry's text.
bool may_contain(const LoreEntry& e, const std::vector<uint16_t>& bits) {
  for (uint16_t b : bits)
    if (!(e.text_trigrams[b >> 6] & (uint64_t{1} << (b & 63)))) return false;
  return true;
}

std::shared_ptr<LoreEntry> parse_entry(const fs::path& file) {
  std::string bytes = read_file_bytes(file);
  if (!valid_utf8(bytes)) throw std::runtime_error("the file is not valid UTF-8");
  std::string content = trim(normalize_newlines(bytes));
  if (content.empty()) return nullptr;
  json record = parse_json(content);
  if (!record.is_object()) throw std::runtime_error("the content is not a JSON object");

  auto entry = std::make_shared<LoreEntry>();
  auto data = record.find("data");
  bool wrapped = data != record.end() && data->is_object();
  const json& fields = wrapped ? *data : record;
  if (wrapped && record.contains("type")) {
    const json& type = record["type"];
    if (!type.is_string()) throw std::runtime_error("the member 'type' is not text");
    entry->type = capitalize(type.get<std::string>());
  } else {
    std::string folder = file.parent_path().filename().string();
    entry->type = folder == "library" ? "General" : capitalize(folder);
  }

  auto member = [&](const char* key) -> const json* {
    auto it = fields.find(key);
    return it != fields.end() && json_values::is_truthy(*it) ? &*it : nullptr;
  };
  const json* name = member("name");
  if (!name) name = member("title");
  if (!name) return nullptr;
  entry->name = text_form(*name);

  std::string text = entry->name;
  for (const char* key : kSearchedFields) {
    if (const json* v = member(key)) {
      text.push_back(' ');
      text += text_form(*v);
    }
  }
  entry->text = to_lower(text);
  for (uint16_t b : trigram_bits(entry->text))
    entry->text_trigrams[b >> 6] |= uint64_t{1} << (b & 63);
  entry->raw_data = fields;
  entry->path = file;
  entry->name_lower = to_lower(entry->name);
  entry->name_matcher = SequenceMatcher(to_u32(entry->name_lower));
  return entry;
}

struct Candidate {
  std::string path;
  bool stamped = false;
  LoreEntry::Stamp stamp;
};

LoreEntry::Stamp stamp_of(const struct stat& st) {
  return {static_cast<uintmax_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<uint64_t>(st.st_ino)};
}

bool is_indexed_name(const char* name) {
  size_t n = std::strlen(name);
  return n >= 5 && std::strcmp(name + n - 5, ".json") == 0 && std::strncmp(name, "backup_", 7) != 0;
}

// Top down: the files directly in a folder, in listing order, before its sub-folders
// (also in listing order). Links to folders are not followed. Names are looked up
// relative to the open folder, which keeps one stat per file cheap.
void walk(const std::string& dir, std::vector<Candidate>& files) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  int fd = ::dirfd(d);
  std::vector<std::string> subdirs;
  while (dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    unsigned char type = e->d_type;
    struct stat st {};
    bool have_stat = false;
    if (type == DT_UNKNOWN) {
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR) {
      subdirs.push_back(dir + "/" + name);
      continue;
    }
    if (type == DT_LNK) {
      // A link to a folder is neither walked nor read; a link to a file is a file.
      have_stat = ::fstatat(fd, name, &st, 0) == 0;
      if (have_stat && S_ISDIR(st.st_mode)) continue;
    }
    if (!is_indexed_name(name)) continue;
    Candidate c;
    c.path = dir + "/" + name;
    if (!have_stat) have_stat = ::fstatat(fd, name, &st, 0) == 0;
    if (have_stat) {
      c.stamped = true;
      c.stamp = stamp_of(st);
    }
    files.push_back(std::move(c));
  }
  ::closedir(d);
  for (const std::string& sub : subdirs) walk(sub, files);
}

}  // namespace

LoreManager::LoreManager(std::optional<fs::path> base_path) : base_path_(std::move(base_path)) {
  snapshot_.store(std::make_shared<const Snapshot>());
  if (!base_path_) {
    log_line("[LORE] Kein Library-Ordner gefunden.");
    return;
  }
  refresh_index();
}

std::optional<fs::path> LoreManager::find_library_folder(const Paths& paths,
                                                        const std::string& configured) {
  std::error_code ec;
  if (!configured.empty()) {
    if (fs::is_directory(configured, ec)) return fs::path(configured);
    return std::nullopt;
  }
  fs::path cwd = fs::current_path(ec);
  std::vector<fs::path> candidates{paths.resource_root / "library"};
  if (!cwd.empty()) {
    candidates.push_back(cwd / "library");
    candidates.push_back(cwd / "web_creator" / "library");
  }
  for (const fs::path& c : candidates)
    if (fs::is_directory(c, ec)) return c;
  return std::nullopt;
}

void LoreManager::apply_changes(const std::vector<LibraryChange>& changes) {
  if (!base_path_) return;
  LibraryChanges folder(*base_path_);
  for (const LibraryChange& c : changes) {
    if (c.path.extension() == ".json" && folder.is_below_root(c.path)) {
      refresh_index();
      return;
    }
  }
}

void LoreManager::refresh_index() {
  if (!base_path_) return;
  const uint64_t generation = next_generation_.fetch_add(1) + 1;
  std::shared_ptr<const Snapshot> previous = snapshot_.load();

  auto fresh = std::make_shared<Snapshot>();
  fresh->generation = generation;
  std::vector<Candidate> files;
  std::string root = base_path_->string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  walk(root, files);
  fresh->entries.reserve(files.size());
  fresh->by_path.reserve(files.size());
  auto add = [&](std::shared_ptr<const LoreEntry> entry, bool reusable) {
    if (reusable) fresh->by_path.emplace(entry->path.native(), fresh->entries.size());
    fresh->entries.push_back(std::move(entry));
  };
  for (const Candidate& file : files) {
    if (file.stamped) {
      auto hit = previous->by_path.find(file.path);
      if (hit != previous->by_path.end() && previous->entries[hit->second]->stamp == file.stamp) {
        add(previous->entries[hit->second], true);
        continue;
      }
    }
    try {
      std::shared_ptr<LoreEntry> entry = parse_entry(file.path);
      if (!entry) continue;
      // A file that changed while it was read is read again next time.
      struct stat st {};
      bool unchanged =
          file.stamped && ::stat(file.path.c_str(), &st) == 0 && stamp_of(st) == file.stamp;
      entry->stamp = file.stamp;
      add(std::move(entry), unchanged);
    } catch (const std::exception& e) {
      log_line("[LORE] Fehler bei '" + fs::path(file.path).filename().string() + "': " + e.what());
    }
  }
  const size_t count = fresh->entries.size();

  std::shared_ptr<const Snapshot> published = std::move(fresh);
  std::shared_ptr<const Snapshot> current = snapshot_.load();
  while (current->generation < generation && !snapshot_.compare_exchange_weak(current, published)) {
  }
  log_line("[LORE] " + std::to_string(count) + " Einträge indiziert.");
}

std::optional<LoreManager::Query> LoreManager::Query::prepare(const std::string& query) {
  if (count_code_points(trim(query)) < 2) return std::nullopt;
  Query q;
  q.lower = to_lower(query);
  q.lower_u32 = to_u32(q.lower);
  std::u32string word;
  auto flush = [&] {
    if (word.size() > 3) {
      std::string text = to_utf8(word);
      auto it = std::find_if(q.words.begin(), q.words.end(),
                             [&](const Word& w) { return w.text == text; });
      if (it != q.words.end()) {
        ++it->count;
      } else {
        std::vector<uint16_t> bits = trigram_bits(text);
        q.words.push_back(Word{std::move(text), word, 1, CharHistogram::of(word), std::move(bits)});
      }
    }
    word.clear();
  };
  for (char32_t cp : q.lower_u32) {
    if (is_space(cp))
      flush();
    else
      word.push_back(cp);
  }
  flush();
  q.histogram = CharHistogram::of(q.lower_u32);
  return q;
}

int LoreManager::score(const Query& q, const LoreEntry& entry) {
  const std::string& n = entry.name_lower;
  const SequenceMatcher& m = entry.name_matcher;
  if (contains(q.lower, n)) return 50;
  // The bounds never fall below the ratio, and the trigram filter never misses a
  // word that is there, so they spare work without changing any score.
  auto ratio_above = [&](const std::u32string& a, const CharHistogram& h, double threshold) {
    return m.length_bound(a.size()) > threshold && m.histogram_bound(h, a.size()) > threshold &&
           m.ratio(a) > threshold;
  };
  if (ratio_above(q.lower_u32, q.histogram, 0.7)) return 30;
  for (const Query::Word& w : q.words) {
    if (contains(n, w.text)) return 20;
    if (ratio_above(w.u32, w.histogram, 0.75)) return 20;
  }
  int score = 0;
  for (const Query::Word& w : q.words)
    if (may_contain(entry, w.trigrams) && contains(entry.text, w.text))
      score += 5 * static_cast<int>(w.count);
  return score;
}

std::vector<std::shared_ptr<const LoreEntry>> LoreManager::search(const std::string& query,
                                                                  size_t limit) const {
  std::vector<std::shared_ptr<const LoreEntry>> out;
  std::optional<Query> q = Query::prepare(query);
  if (!q) return out;
  std::shared_ptr<const Snapshot> snap = snapshot_.load();
  std::vector<std::pair<int, size_t>> hits;
  for (size_t i = 0; i < snap->entries.size(); ++i) {
    int s = score(*q, *snap->entries[i]);
    if (s > 0) hits.emplace_back(s, i);
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const auto& x, const auto& y) { return x.first > y.first; });
  for (size_t k = 0; k < hits.size() && k < limit; ++k)
    out.push_back(snap->entries[hits[k].second]);
  return out;
}

std::string LoreManager::summarize(const json& raw_data) {
  std::string out = "{";
  bool first = true;
  if (raw_data.is_object()) {
    for (auto it = raw_data.begin(); it != raw_data.end(); ++it) {
      const json& v = it.value();
      bool keep = (v.is_string() && !v.get_ref<const std::string&>().empty()) ||
                  (v.is_number_integer() && json_values::is_truthy(v)) || (v.is_boolean() && v.get<bool>());
      if (!keep) continue;
      if (!first) out += ", ";
      first = false;
      out += dump_compact(json(it.key()));
      out += ": ";
      out += dump_compact(v);
    }
  }
  out += "}";
  return out;
}

std::string LoreManager::get_context_string(const std::string& query) const {
  auto hits = search(query, 3);
  if (hits.empty()) return "";
  std::string block = "### HINTERGRUNDWISSEN (Deine Welt):\n";
  for (const auto& h : hits) {
    block += "- [" + h->type + "] " + h->name + ": " +
             cut_code_points(summarize(h->raw_data), kSummaryChars) + "\n";
  }
  block += "### ENDE WISSEN\n\n";
  return block;
}

double LoreManager::_fuzzy(const std::string& a, const std::string& b) {
  return similarity_ratio(a, b);
}

std::vector<std::shared_ptr<const LoreEntry>> LoreManager::entries() const {
  return snapshot_.load()->entries;
}

}  // namespace karvelt
