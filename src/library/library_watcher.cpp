#include "library/library_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/log.h"

namespace karvelt {
namespace fs = std::filesystem;
using Kind = LibraryChange::Kind;
namespace {

constexpr uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                   IN_DELETE | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// How long the program's own announcements are remembered.
constexpr auto kOwnMemory = std::chrono::seconds(10);
// How often an announcement waits for a save in progress to announce its own files
// (each wait one settle time), so that a save that never ends cannot hold back what
// came from outside.
constexpr int kMaxWaitsForWriters = 25;

std::string normal(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool below(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

// Whether a file that was just created is complete already: a link (symbolic or
// hard) is, and no CLOSE_WRITE follows it; a file opened for writing is not.
bool made_whole(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1);
}

}  // namespace

LibraryWatcher::LibraryWatcher(LibraryChanges& changes, Options options)
    : changes_(changes), options_(options), root_(normal(changes.root())) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  listener_ = changes_.subscribe([this](const std::vector<LibraryChange>& c) { remember(c); });
  thread_ = std::thread([this] { run(); });
}

LibraryWatcher::~LibraryWatcher() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  changes_.unsubscribe(listener_);
  if (fd_ >= 0) ::close(fd_);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void LibraryWatcher::wait_idle() {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t ticket = ++asked_;
  lock.unlock();
  cv_.notify_all();
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  lock.lock();
  cv_.wait(lock, [&] { return done_ >= ticket || stop_; });
}

void LibraryWatcher::remember(const std::vector<LibraryChange>& changes) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = own_.begin(); it != own_.end();)
    it = now - it->second.second > kOwnMemory ? own_.erase(it) : std::next(it);
  for (const LibraryChange& c : changes) {
    Stamp s;
    struct stat st {};
    if (::lstat(c.path.c_str(), &st) == 0)
      s = Stamp{static_cast<uintmax_t>(st.st_size),
                static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                static_cast<uint64_t>(st.st_ino), S_ISDIR(st.st_mode)};
    own_[normal(c.path)] = {s, now};
  }
}

// A change the program has announced itself: the file is as it was then.
bool LibraryWatcher::own(const LibraryChange& c) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = own_.find(c.path.string());
  if (it == own_.end()) return false;
  struct stat st {};
  if (::lstat(c.path.c_str(), &st) != 0) return it->second.first.inode == 0;
  Stamp now{static_cast<uintmax_t>(st.st_size),
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            static_cast<uint64_t>(st.st_ino), S_ISDIR(st.st_mode)};
  return now == it->second.first;
}

void LibraryWatcher::announce(std::vector<LibraryChange> changes) {
  std::vector<LibraryChange> outside;
  for (LibraryChange& c : changes)
    if (!own(c)) outside.push_back(std::move(c));
  if (!outside.empty()) changes_.announce(std::move(outside));
}

bool LibraryWatcher::watch_tree(const std::string& dir, std::vector<LibraryChange>* found) {
  int wd = ::inotify_add_watch(fd_, dir.c_str(), kFolderEvents);
  if (wd < 0) {
    // A folder gone meanwhile is no failure; anything else (the watch limit) is.
    if (errno == ENOENT || errno == ENOTDIR) return true;
    log_line("[FILE] Bibliothek wird ohne inotify beobachtet: " + dir + ": " +
             std::strerror(errno));
    return false;
  }
  dirs_[wd] = dir;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return true;
  std::vector<std::string> subdirs;
  while (dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    std::string path = dir + "/" + name;
    if (type == DT_DIR)
      subdirs.push_back(std::move(path));
    else if (found)
      found->push_back({Kind::kWritten, path});
  }
  ::closedir(d);
  for (const std::string& sub : subdirs)
    if (!watch_tree(sub, found)) return false;
  return true;
}

bool LibraryWatcher::start_inotify() {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) {
    log_line(std::string("[FILE] Bibliothek wird ohne inotify beobachtet: ") +
             std::strerror(errno));
    return false;
  }
  if (!watch_tree(root_, nullptr)) {
    ::close(fd_);
    fd_ = -1;
    dirs_.clear();
    return false;
  }
  return true;
}

// Appends what the queued events say; a path's later event replaces its earlier one.
void LibraryWatcher::read_events(std::vector<LibraryChange>& out, bool& overflow) {
  alignas(struct inotify_event) char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        overflow = true;
        continue;
      }
      if (ev->mask & IN_IGNORED) {
        dirs_.erase(ev->wd);
        continue;
      }
      auto dir = dirs_.find(ev->wd);
      if (dir == dirs_.end() || ev->len == 0) continue;
      const std::string path = dir->second + "/" + ev->name;
      const bool is_dir = ev->mask & IN_ISDIR;
      if (is_dir && (ev->mask & IN_MOVED_FROM)) {
        // Moved away (perhaps out of the library): its watches report nothing more
        // under this name. Moved back in, it is watched anew.
        for (auto it = dirs_.begin(); it != dirs_.end();) {
          if (it->second == path || below(it->second, path)) {
            ::inotify_rm_watch(fd_, it->first);
            it = dirs_.erase(it);
          } else {
            ++it;
          }
        }
      }
      if (is_dir && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
        if (!watch_tree(path, nullptr)) overflow = true;  // the walk covers what is missed
      }
      if (!is_dir && (ev->mask & IN_CREATE) && !made_whole(path)) {
        // A file just opened for writing: announced when it is closed (CLOSE_WRITE),
        // not now, while it may still be empty.
        continue;
      }
      Kind kind = (ev->mask & (IN_DELETE | IN_MOVED_FROM)) ? Kind::kRemoved : Kind::kWritten;
      out.push_back({kind, path});
    }
  }
}

void LibraryWatcher::run() {
  if (options_.force_walk || !start_inotify()) {
    poll_loop();
    return;
  }
  watching_ = true;
  if (options_.on_ready) options_.on_ready();
  std::vector<LibraryChange> pending;
  bool overflow = false;
  int waits_for_writers = 0;
  auto due = std::chrono::steady_clock::time_point::max();
  for (;;) {
    uint64_t asked;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      asked = asked_;
    }
    const bool idle_asked = asked > done_;
    int timeout = -1;
    if (idle_asked) {
      timeout = 0;
    } else if (due != std::chrono::steady_clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          due - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(fds, wake_[0] >= 0 ? 2 : 1, timeout);
    if (r < 0 && errno != EINTR) return;
    if (wake_[0] >= 0 && (fds[1].revents & POLLIN)) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    if (fds[0].revents & POLLIN) {
      read_events(pending, overflow);
      if (due == std::chrono::steady_clock::time_point::max())
        due = std::chrono::steady_clock::now() + options_.settle;
    }
    if (idle_asked) read_events(pending, overflow);  // everything queued before the ask
    // One reading of the clock for both decisions: with two, the first could find
    // the time not yet due and the second due, announcing during a save.
    const auto now = std::chrono::steady_clock::now();
    if (!idle_asked && now >= due && changes_.writing() &&
        waits_for_writers < kMaxWaitsForWriters) {
      // The program is saving: its files may be among these events before it has
      // announced them. Wait for its announcement, so they are known as its own.
      ++waits_for_writers;
      due = now + options_.settle;
    } else if ((idle_asked || now >= due) && (overflow || !pending.empty())) {
      waits_for_writers = 0;
      if (overflow) {
        // Too much at once for the kernel's queue: the listeners walk everything.
        pending.clear();
        pending.push_back({Kind::kWritten, root_});
        overflow = false;
      }
      // One announcement per path, the last event deciding, in first-seen order.
      std::vector<LibraryChange> once;
      std::unordered_map<std::string, size_t> at;
      for (LibraryChange& c : pending) {
        auto [it, fresh] = at.emplace(c.path.string(), once.size());
        if (fresh)
          once.push_back(std::move(c));
        else
          once[it->second].kind = c.kind;
      }
      pending.clear();
      announce(std::move(once));
      due = std::chrono::steady_clock::time_point::max();
    } else if (pending.empty() && !overflow) {
      due = std::chrono::steady_clock::time_point::max();
    }
    if (idle_asked) {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = std::max(done_, asked);
      cv_.notify_all();
    }
  }
}

// Every entry below the root with its stamp; links to folders are entries, not
// walked.
LibraryWatcher::Snapshot LibraryWatcher::walk() const {
  Snapshot out;
  std::vector<std::string> todo{root_};
  while (!todo.empty()) {
    std::string dir = std::move(todo.back());
    todo.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string path = dir + "/" + name;
      Stamp s{static_cast<uintmax_t>(st.st_size),
              static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
              static_cast<uint64_t>(st.st_ino), S_ISDIR(st.st_mode)};
      if (s.dir) {
        s.size = 0;  // a folder's size and time change with its entries, which speak for it
        s.mtime_ns = 0;
        todo.push_back(path);
      }
      out.emplace(std::move(path), s);
    }
    ::closedir(d);
  }
  return out;
}

void LibraryWatcher::poll_loop() {
  Snapshot last = walk();
  if (options_.on_ready) options_.on_ready();
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    const uint64_t seen = asked_;
    cv_.wait_for(lock, options_.poll_interval, [&] { return stop_ || asked_ > seen; });
    if (stop_) return;
    const uint64_t asked = asked_;
    lock.unlock();
    // As with inotify: a save in progress announces its own files first.
    for (int i = 0; i < kMaxWaitsForWriters && changes_.writing(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    Snapshot now = walk();
    std::vector<LibraryChange> changes;
    for (const auto& [path, stamp] : now) {
      auto it = last.find(path);
      if (it == last.end() || !(it->second == stamp)) changes.push_back({Kind::kWritten, path});
    }
    for (const auto& [path, stamp] : last)
      if (!now.count(path)) changes.push_back({Kind::kRemoved, path});
    last = std::move(now);
    announce(std::move(changes));
    lock.lock();
    done_ = std::max(done_, asked);
    cv_.notify_all();
  }
}

}  // namespace karvelt
