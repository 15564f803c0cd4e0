// LoreManager: an in-memory index over every JSON file below the library folder and
// a scored search that gives the DM assistant its background-knowledge block.
//
// Thread rule: the index is published as a whole immutable snapshot. A search takes
// the snapshot current at its start and never sees a half-built index; a rebuild
// builds a new snapshot aside and swaps it in. Overlapping rebuilds publish in the
// order they started, so an older walk of the folder never replaces a newer one.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json_io.h"
#include "library/library_changes.h"
#include "lore/sequence_matcher.h"
#include "config/paths.h"

namespace karvelt {

struct LoreEntry {
  std::string name;  // the record's name (or title) in text form
  std::string type;  // type label: "Npc", "Creatures", "General", ...
  std::string text;  // searchable text, lower case
  json raw_data;     // the record's fields object
  std::filesystem::path path;

  // Prepared for the search: the name in lower case, also as code points with the
  // matcher built over it (the name is always the second text of a ratio), and a
  // filter of the text's byte trigrams: a word with a trigram missing here is
  // certainly not in the text.
  std::string name_lower;
  SequenceMatcher name_matcher{std::u32string()};
  std::array<uint64_t, 64> text_trigrams{};

  // The file as it was when read: size, modification time (ns) and inode.
  struct Stamp {
    uintmax_t size = 0;
    int64_t mtime_ns = 0;
    uint64_t inode = 0;
    bool operator==(const Stamp&) const = default;
  };
  Stamp stamp;
};

class LoreManager {
 public:
  // Finds no folder itself: `base_path` is the library folder, or nullopt for none
  // (then "[LORE] Kein Library-Ordner gefunden." is logged and the index stays
  // empty). Builds the index at once.
  explicit LoreManager(std::optional<std::filesystem::path> base_path);

  // `configured` (KARVELT_LIBRARY_DIR) when not empty, and then only if it is a
  // folder; otherwise the first existing folder of: library in the resource root,
  // library in the working folder, web_creator/library in the working folder.
  static std::optional<std::filesystem::path> find_library_folder(const Paths& paths,
                                                                  const std::string& configured);

  const std::optional<std::filesystem::path>& base_path() const { return base_path_; }

  // Rebuilds the index from the JSON files and logs "[LORE] N Einträge indiziert.".
  // Files whose size, modification time and inode are unchanged reuse their parsed
  // entry; the result equals a full rebuild.
  void refresh_index();

  // Brings the index up to date after the library announced `changes`; a change
  // that no JSON file of the index's folder is part of changes nothing.
  void apply_changes(const std::vector<LibraryChange>& changes);

  // At most `limit` entries, best score first, equal scores in index order.
  std::vector<std::shared_ptr<const LoreEntry>> search(const std::string& query,
                                                       size_t limit = 3) const;

  // The background-knowledge block for up to three hits, or "" without hits.
  std::string get_context_string(const std::string& query) const;

  // The similarity ratio of a and b (b the name), 0 to 1.
  static double _fuzzy(const std::string& a, const std::string& b);

  // The score the search gives one entry for a prepared query (0: no hit).
  struct Query;
  static int score(const Query& q, const LoreEntry& entry);

  // A copy of the current index, in index order.
  std::vector<std::shared_ptr<const LoreEntry>> entries() const;

  // One hit's summary line: the fields that are non-empty text, a non-zero whole
  // number or true, as a one-line JSON object with ", " and ": ".
  static std::string summarize(const json& raw_data);

 private:
  struct Snapshot {
    uint64_t generation = 0;
    std::vector<std::shared_ptr<const LoreEntry>> entries;
    // Entries by path (the keys view the entries' own paths) for reuse by the next
    // rebuild; entries of files that changed while read are left out.
    std::unordered_map<std::string_view, size_t> by_path;  // -> index in entries
  };

  std::optional<std::filesystem::path> base_path_;
  std::atomic<uint64_t> next_generation_{0};
  std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
};

// A search query prepared once: the whole query in lower case and its words of more
// than three code points (repeats kept, in order).
struct LoreManager::Query {
  std::string lower;
  std::u32string lower_u32;
  CharHistogram histogram;
  struct Word {
    std::string text;
    std::u32string u32;
    size_t count;  // how often the word occurs in the query
    CharHistogram histogram;
    std::vector<uint16_t> trigrams;  // bit numbers in LoreEntry::text_trigrams
  };
  std::vector<Word> words;  // distinct words, first occurrence order

  static std::optional<Query> prepare(const std::string& query);
};

}  // namespace karvelt
