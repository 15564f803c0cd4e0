// FileManager: the library's entity files and their listings.
//
// The library root holds one folder per kind of entry (creatures, npcs, items,
// stories, documents, characters, spells; others on demand). An entry B is B.md
// (the Markdown the page rendered), B.json (the whole entity record, indent 4,
// non-ASCII unescaped) and, for characters, B_DM.md (the game master's document).
// Extra documents land in documents/ as D.md plus a meta record D.json (indent 4,
// non-ASCII escaped). Every file is written whole and atomically: a failed or
// interrupted save leaves each file with its old or its new content.
//
// Thread rule: all operations may run on several bridge threads at once. The only
// shared state is the listing cache (library/listing_cache.h); files are not locked, so
// two saves of one entry at the same moment leave one of them, whole.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json_io.h"
#include "library/dialogs.h"
#include "library/library_changes.h"
#include "library/listing.h"
#include "library/listing_cache.h"

namespace karvelt {

// The folder below the library root that an entity record's `type` selects.
std::string folder_for_type(const json& type);

// The character merge: folds the stored record's playData and current hit points
// into the sent entry's fields `data` before a character is saved again. `stored`
// is the parsed B.json. Throws on a stored record or playData it cannot use; the
// caller logs and saves without the merge.
void merge_character(json& data, const json& stored);

// The extension rule of extra documents: the text from the last dot on is removed
// when that dot lies in the last path segment and a non-dot precedes it there.
std::string strip_extension(const std::string& name);

// The folders of the all-files listing, in the order of its members (the kinds of
// entry, library/entity_types.h).
std::vector<std::string> listing_folders();

class FileManager {
 public:
  // Creates the library folders (ensure_directories).
  explicit FileManager(std::filesystem::path library_root);
  FileManager(const FileManager&) = delete;
  FileManager& operator=(const FileManager&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // Where every write below the root is announced; the listing cache listens here.
  LibraryChanges& changes() { return changes_; }

  void ensure_directories();

  // The parsed JSON of a file; null for an empty or missing path (no log line) and
  // for a file that fails to read or parse (logged).
  json load_json(const std::string& path) const;

  // The save result {name, type, path, extraFilesSaved, success}, or null.
  json save_entity(const json& entity);

  // Rewrites a stored entry's .json (and its .md when `markdown` is given). Only
  // .json and .md files below the library root; a DM document's path updates that
  // Markdown file alone.
  bool save_updated_entity(const std::string& path, const json& entity_data);

  json read_json_data(const std::string& path) const;
  json load_entity(const ShowDialog& show) const;
  bool save_base64_image(const std::string& data, const std::string& path);

  // Listings.
  json get_category_details(const std::string& category) const;
  // The all-files listing as the compact JSON text the bridge sends; made (and
  // cached) when the cache holds none.
  std::shared_ptr<const std::string> get_all_files_optimized();
  json list_library_files(const std::string& folder_name) const;
  json read_markdown(const std::string& filepath) const;
  json read_files_from_paths(const json& paths) const;
  json load_markdown_files(const ShowDialog& show, const WindowId& owner) const;
  json get_characters_for_chat() const;

  // Everything listed again at the next all-files listing. Each change announced
  // through changes() does that too, unless follow_changes_per_path was called.
  void invalidate_cache() { all_files_cache_.drop(); }

  // From now on an announcement makes again only the cards of the paths it names.
  // For a library that is watched (LibraryWatcher), where changes made behind the
  // program's back are announced as well; the cache is dropped once here.
  void follow_changes_per_path() {
    all_files_cache_.drop();
    per_path_.store(true, std::memory_order_release);
  }

 private:
  // Writes one extra document; appends {name, path} to `saved` on success.
  void save_extra_file(const json& element, json& saved, LibraryChanges::Batch& batch);
  bool is_below_root(const std::filesystem::path& p) const;

  std::filesystem::path root_;
  ListingCache all_files_cache_;
  std::atomic<bool> per_path_{false};
  LibraryChanges changes_;
};

}  // namespace karvelt
