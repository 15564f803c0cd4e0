// LibraryWatcher: announces changes made to the library from outside the program
// (files copied in, synchronised by Syncthing, Nextcloud or git, edited by hand), so
// the lore index and the listings follow them without a save.
//
// It watches the library root and every folder below it with inotify (links to
// folders are not followed, as no walk follows them). Events are gathered for a
// short while and announced together through LibraryChanges, so a burst of a
// thousand writes is a handful of announcements:
//   - a file written and closed, moved in or created as a link: written;
//   - a file deleted or moved out: removed;
//   - a folder created or moved in: watched, and announced as written (its contents
//     are walked by the listeners); a folder deleted or moved out: removed.
// The program's own writes are announced where they are made; the watcher sees
// them too and leaves out those whose file is as the program announced it.
//
// When inotify cannot be used (not available, or a folder cannot be watched, say
// the limit of watches is reached) it falls back to walking the library on a
// background thread every poll interval and announcing what differs from the walk
// before. When the kernel's event queue overflows, the root is announced once:
// the listeners walk it (the lore index compares every file's stamp, the listing is
// made again).
//
// Thread rule: one thread of its own; announcements run on it. Destroying the
// watcher stops and joins it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "library/library_changes.h"

namespace karvelt {

class LibraryWatcher {
 public:
  struct Options {
    // How long events are gathered before they are announced.
    std::chrono::milliseconds settle{40};
    // The walk's interval when there is no inotify.
    std::chrono::milliseconds poll_interval{1500};
    // Walk instead of watching even where inotify works (for tests of the walk).
    bool force_walk = false;
    // Called once on the watcher's thread when every change from then on will be
    // announced (the folders are watched, or the walk has its first picture).
    std::function<void()> on_ready;
  };

  LibraryWatcher(LibraryChanges& changes, Options options);
  explicit LibraryWatcher(LibraryChanges& changes) : LibraryWatcher(changes, Options{}) {}
  ~LibraryWatcher();
  LibraryWatcher(const LibraryWatcher&) = delete;
  LibraryWatcher& operator=(const LibraryWatcher&) = delete;

  // Whether changes are seen through inotify (false: the fallback walk).
  bool watching() const { return watching_.load(); }
  // Waits until the watcher has taken in what was done before the call and
  // announced it (for tests: a walk, or the events read and announced).
  void wait_idle();

 private:
  struct Stamp {
    uintmax_t size = 0;
    int64_t mtime_ns = 0;
    uint64_t inode = 0;
    bool dir = false;
    bool operator==(const Stamp&) const = default;
  };
  using Snapshot = std::map<std::string, Stamp>;  // path -> stamp

  void run();
  bool start_inotify();
  bool watch_tree(const std::string& dir, std::vector<LibraryChange>* found);
  void read_events(std::vector<LibraryChange>& out, bool& overflow);
  void poll_loop();
  Snapshot walk() const;
  void announce(std::vector<LibraryChange> changes);
  // The program's own announcements, remembered with the file's stamp then.
  void remember(const std::vector<LibraryChange>& changes);
  bool own(const LibraryChange& c);

  LibraryChanges& changes_;
  const Options options_;
  const std::string root_;
  int listener_ = 0;

  int fd_ = -1;
  int wake_[2] = {-1, -1};                     // a pipe that wakes the thread to stop
  std::unordered_map<int, std::string> dirs_;  // watch descriptor -> folder
  std::atomic<bool> watching_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  uint64_t asked_ = 0, done_ = 0;  // idle requests and how far the thread has come
  std::unordered_map<std::string, std::pair<Stamp, std::chrono::steady_clock::time_point>> own_;

  std::thread thread_;
};

}  // namespace karvelt
