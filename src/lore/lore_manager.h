// LoreManager: an in-memory index over every JSON file below the library folder and
// a scored search that gives the DM assistant its background-knowledge block.
//
// Building: the first build runs on a thread of its own, files parsed on as many
// threads as the process may use; everything that reads the index waits for it, so
// a question asked early gets the same answer as one asked later. After that the
// index follows the library file by file: update_paths() re-reads what changed
// (and lists again only the folders involved, so the index order stays the walk
// order), refresh_index() walks everything and re-reads the files whose size,
// modification time or inode changed. Either way the index equals a full rebuild.
//
// Thread rule: searches share the index under a reader lock; an update parses its
// files first and holds the writer lock only to put the results in. Updates are
// serialised among themselves.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/json_io.h"
#include "config/paths.h"
#include "library/library_changes.h"
#include "lore/lore_index.h"
#include "lore/sequence_matcher.h"

namespace karvelt {

class LoreManager {
 public:
  using Query = LoreQuery;

  // Finds no folder itself: `base_path` is the library folder, or nullopt for none
  // (then "[LORE] Kein Library-Ordner gefunden." is logged and the index stays
  // empty). Starts the first build.
  explicit LoreManager(std::optional<std::filesystem::path> base_path);
  ~LoreManager();
  LoreManager(const LoreManager&) = delete;
  LoreManager& operator=(const LoreManager&) = delete;

  // `configured` (KARVELT_LIBRARY_DIR) when not empty, and then only if it is a
  // folder; otherwise the first existing folder of: library in the resource root,
  // library in the working folder, web_creator/library in the working folder.
  static std::optional<std::filesystem::path> find_library_folder(const Paths& paths,
                                                                  const std::string& configured);

  const std::optional<std::filesystem::path>& base_path() const { return base_path_; }

  bool ready() const { return ready_.load(std::memory_order_acquire); }
  void wait_ready() const;

  // Walks the library and re-reads every file that changed since it was read; logs
  // "[LORE] N Einträge indiziert.". The result equals a full rebuild.
  void refresh_index();

  // Brings the index up to date after the library announced `changes`: the
  // changed paths go to update_paths().
  void apply_changes(const std::vector<LibraryChange>& changes);

  // Files or folders below the library folder that were written, removed or
  // renamed: those files are read again (or dropped) at once. A new file or folder
  // is indexed at once at the end of its folder and takes its place in the walk
  // order when a thread of the manager lists that folder again, a few tens of
  // milliseconds later (listing a large folder costs more than the update itself).
  // Paths outside the library folder are ignored.
  void update_paths(const std::vector<std::filesystem::path>& paths);

  // Waits until every folder that got new entries has been listed again: from then
  // on the index equals a full rebuild.
  void wait_settled() const;

  // At most `limit` entries, best score first, equal scores in index order.
  std::vector<std::shared_ptr<const LoreEntry>> search(const std::string& query,
                                                       size_t limit = 3) const;

  // The same with each hit's score.
  std::vector<LoreIndex::Hit> search_scored(const std::string& query, size_t limit) const;

  // The background-knowledge block for up to three hits, or "" without hits.
  std::string get_context_string(const std::string& query) const;

  // The similarity ratio of a and b (b the name), 0 to 1.
  static double _fuzzy(const std::string& a, const std::string& b);

  // The score the rules give one entry for a prepared query (0: no hit).
  static int score(const Query& q, const LoreEntry& entry) { return lore_score(q, entry); }

  // A copy of the current index, in index order.
  std::vector<std::shared_ptr<const LoreEntry>> entries() const;

  // One hit's summary line: the fields that are non-empty text, a non-zero whole
  // number or true, as a one-line JSON object with ", " and ": ".
  static std::string summarize(const json& raw_data);

  struct Folder;   // the walked tree (lore_manager.cpp)
  struct Listing;  // one folder as listed (lore_manager.cpp)

 private:
  struct Job;
  struct Batch;

  void first_build();
  // Lists `folder` again; files named in `dirty` (or all, when `check_stamps` and
  // their stamps differ) are read again. New sub-folders are walked whole.
  // `listed`: the folder's listing when already taken (else it is listed here).
  void relist(Folder& folder, const std::vector<std::string>& dirty, bool check_stamps,
              bool recurse, Batch& batch, Listing* listed = nullptr);
  static void walk_tree(Folder& folder, std::vector<Job>& jobs, std::vector<Folder*>& walked);
  void walk_new(Folder& folder, Batch& batch, bool parallel);
  static void add_job(Batch& batch, Folder& folder, size_t file);
  void drop(Folder& folder, Batch& batch);
  void run(Batch& batch);
  void update_file(Folder& folder, const std::string& name, Batch& batch);
  void settle_loop();
  Folder* find_folder(const std::string& path) const;

  std::optional<std::filesystem::path> base_path_;
  unsigned threads_ = 1;

  std::atomic<bool> ready_{false};
  mutable std::mutex ready_mu_;
  mutable std::condition_variable ready_cv_;
  std::thread builder_;

  std::mutex update_mu_;              // serialises updates; guards the tree
  std::atomic<uint64_t> updates_{0};  // counts updates, for the settling pass
  std::unique_ptr<Folder> root_;
  std::unordered_map<std::string, Folder*> folders_;  // by path

  mutable std::shared_mutex index_mu_;
  LoreIndex index_;

  // Folders waiting to be listed again, and the thread that lists them.
  mutable std::mutex settle_mu_;
  mutable std::condition_variable settle_cv_;
  std::set<std::string> unordered_;
  bool settling_ = false;
  bool stop_ = false;
  std::thread settler_;
};

}  // namespace karvelt
