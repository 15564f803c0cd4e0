// LibraryChanges: the one place where changes to the library's files are announced.
//
// Every write the program makes below the library root (entities, edits in place,
// sessions, images, deletes) announces the paths it changed once they are on disk;
// watchers of outside changes announce through the same object. The listing cache
// and the lore index listen, so neither ever answers from a file's old content.
//
// Thread rule: any thread may announce or subscribe. Listeners run on the announcing
// thread, after the write, outside every lock of this object; they must be quick,
// must not block on the UI thread and must not announce themselves.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json_io.h"

namespace karvelt {

struct LibraryChange {
  enum class Kind { kWritten, kRemoved };
  Kind kind = Kind::kWritten;
  std::filesystem::path path;  // absolute and lexically normal, below the root

  bool operator==(const LibraryChange&) const = default;
};

class LibraryChanges {
 public:
  using Listener = std::function<void(const std::vector<LibraryChange>&)>;

  explicit LibraryChanges(std::filesystem::path root);
  LibraryChanges(const LibraryChanges&) = delete;
  LibraryChanges& operator=(const LibraryChanges&) = delete;

  // Absolute and lexically normal.
  const std::filesystem::path& root() const { return root_; }

  // Answers a handle for unsubscribe().
  int subscribe(Listener listener);
  void unsubscribe(int handle);

  // Tells every listener about the changes that lie below the root (others are not
  // the library's and are left out); nothing when none is left.
  void announce(std::vector<LibraryChange> changes);
  void written(const std::filesystem::path& path) {
    announce({{LibraryChange::Kind::kWritten, path}});
  }
  void removed(const std::filesystem::path& path) {
    announce({{LibraryChange::Kind::kRemoved, path}});
  }

  // Whether `path` (made absolute and normal) lies below the root.
  bool is_below_root(const std::filesystem::path& path) const;

  // Whether an operation of the program is writing now (a Batch is open): its files
  // may be on disk before it announces them, so a watcher of outside changes waits
  // until it has, and does not take the program's own writes for outside ones.
  bool writing() const { return open_batches_.load(std::memory_order_acquire) > 0; }

  // Collects the changes of one operation and announces them together when it ends,
  // so listeners see an entry's files (.md, .json, DM document) as one change.
  class Batch {
   public:
    explicit Batch(LibraryChanges& owner) : owner_(owner) {
      owner_.open_batches_.fetch_add(1, std::memory_order_acq_rel);
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch() {
      owner_.announce(std::move(changes_));
      owner_.open_batches_.fetch_sub(1, std::memory_order_acq_rel);
    }
    void written(const std::filesystem::path& path) {
      changes_.push_back({LibraryChange::Kind::kWritten, path});
    }
    void removed(const std::filesystem::path& path) {
      changes_.push_back({LibraryChange::Kind::kRemoved, path});
    }

   private:
    LibraryChanges& owner_;
    std::vector<LibraryChange> changes_;
  };

 private:
  // The path as listeners know it, or empty when it is not below the root.
  std::filesystem::path normal(const std::filesystem::path& path) const;

  std::filesystem::path root_;
  std::atomic<int> open_batches_{0};
  std::mutex mu_;  // guards listeners_ and next_handle_
  std::vector<std::pair<int, std::shared_ptr<const Listener>>> listeners_;
  int next_handle_ = 1;
};

// The page event's form of changes: {"changes": [{"kind": "written"|"removed",
// "path": relative to the root with "/" separators}]}.
json library_changes_json(const LibraryChanges& library, const std::vector<LibraryChange>& changes);

}  // namespace karvelt
