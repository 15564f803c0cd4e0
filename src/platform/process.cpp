/*
 * Starts outside programs, reads their output and ends them. Each start goes through spawn_with,
 * which sets up arguments, environment, streams and signals and leaves the reaping to its caller.
 * spawn_detached and ChildProcess::start pass the PID to watch_child, whose thread waits for the
 * child and records its end in a table under one mutex; stopping, waiting and running checks on
 * those children read that record. run_command keeps its child out of the table and reaps it
 * itself. A PID must have just one reaper, so a new caller of spawn_with has to choose one of
 * these two ways.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace karvelt {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// The children this process started and a waiter reaps. An entry stays after its
// child has gone (until the PID comes back for a new child), so a stop of an old
// PID is known to be a no-op instead of a signal to whoever holds the number now.
struct ChildTable {
  struct State {
    bool exited = false;
    int status = 0;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::map<pid_t, std::shared_ptr<State>> children;
};

ChildTable& table() {
  static ChildTable* t = new ChildTable;  // never destroyed: waiters may outlive main
  return *t;
}

std::shared_ptr<ChildTable::State> lookup(pid_t pid) {
  ChildTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.children.find(pid);
  return it == t.children.end() ? nullptr : it->second;
}

std::shared_ptr<ChildTable::State> watch_child(pid_t pid) {
  ChildTable& t = table();
  auto state = std::make_shared<ChildTable::State>();
  {
    std::lock_guard<std::mutex> lock(t.mu);
    // Overwrites the entry a former child left under the same number. Handles of that child keep
    // their own State, so they still see it as exited.
    t.children[pid] = state;
  }
  auto reap = [pid, state] {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    ChildTable& tb = table();
    std::lock_guard<std::mutex> lock(tb.mu);
    state->exited = true;
    // A failing waitpid is kept as -1, which decode_status passes on.
    state->status = r < 0 ? -1 : status;
    tb.cv.notify_all();
  };
  try {
    std::thread(reap).detach();
  } catch (...) {
    reap();  // no thread to spare: wait here rather than leave a zombie
  }
  return state;
}

// Waits until the child has been reaped or the time is up; answers whether it was.
bool wait_reaped(const std::shared_ptr<ChildTable::State>& state, int timeout_ms) {
  ChildTable& t = table();
  std::unique_lock<std::mutex> lock(t.mu);
  // Zero or less means no limit. One condition variable serves all children, hence the predicate:
  // a wake-up for another child goes back to waiting.
  if (timeout_ms <= 0) {
    t.cv.wait(lock, [&] { return state->exited; });
    return true;
  }
  return t.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return state->exited; });
}

// Exit code 3 gives 3; a child killed by SIGKILL (9) gives 128 + 9 = 137.
int decode_status(int status) {
  if (status < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// argv and envp in the form posix_spawn wants, owning their texts.
struct CArgs {
  std::vector<std::string> env_text;
  std::vector<char*> argv, envp;

  // argv points into the strings of args, so args must outlive this object.
  CArgs(const std::vector<std::string>& args,
        const std::vector<std::pair<std::string, std::string>>& extra) {
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      // With PATH=/bin inherited and PATH=/x in extra, the inherited entry is dropped here and /x
      // is appended below, so the child does not see both.
      bool replaced = false;
      for (const auto& [k, v] : extra)
        if (k == name) replaced = true;
      if (!replaced) env_text.push_back(std::move(entry));
    }
    for (const auto& [k, v] : extra) env_text.push_back(k + "=" + v);
    // Pointers are taken only now that env_text is complete: a later push_back could move the
    // strings and leave envp dangling.
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// Attributes every child gets: a clean signal mask, default dispositions for the
// signals this process ignores or handles, and the given flags.
struct SpawnAttr {
  posix_spawnattr_t attr;
  explicit SpawnAttr(short extra_flags) {
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The mask and the default set take effect only through their flags. With
    // POSIX_SPAWN_SETPGROUP the group attribute keeps its default 0, which puts the child in a new
    // group numbered like its PID; kill(-pid) in run_command relies on that.
    posix_spawnattr_setflags(
        &attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

// Descriptors 0..2 as given (-1: /dev/null), everything above closed, so no socket
// or file of this process lives on in the child.
void set_streams(FileActions& f, int out_fd, int err_fd) {
  posix_spawn_file_actions_addopen(&f.fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&f.fa, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&f.fa, 1, "/dev/null", O_WRONLY, 0);
  if (err_fd >= 0)
    posix_spawn_file_actions_adddup2(&f.fa, err_fd, 2);
  else
    posix_spawn_file_actions_addopen(&f.fa, 2, "/dev/null", O_WRONLY, 0);
  // File actions run in the order they were added, so this one comes last: out_fd and err_fd have
  // to be duplicated before they are closed. The copies made by dup2 are not close-on-exec and
  // survive into the program.
  posix_spawn_file_actions_addclosefrom_np(&f.fa, 3);
}

SpawnResult spawn_with(const SpawnOptions& options, short flags, int out_fd, int err_fd) {
  SpawnResult result;
  if (options.argv.empty() || options.argv[0].empty()) {
    result.error = "no program given";
    return result;
  }
  CArgs args(options.argv, options.extra_env);
  FileActions f;
  set_streams(f, out_fd, err_fd);
  SpawnAttr a(flags);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so the message is made from rc and not from
  // errno.
  int rc = ::posix_spawnp(&pid, args.argv[0], &f.fa, &a.attr, args.argv.data(), args.envp.data());
  if (rc != 0) {
    result.error = options.argv[0] + ": " + std::strerror(rc);
    return result;
  }
  result.pid = pid;
  return result;
}

// TERM to the child's group, up to grace_ms, KILL. The signals go out under the
// table's lock while the child is unreaped, so its PID cannot have been reused.
bool stop_child(pid_t pid, const std::shared_ptr<ChildTable::State>& state, int grace_ms) {
  {
    std::lock_guard<std::mutex> lock(table().mu);
    if (state->exited) return true;
    // Children in the table lead their own session, so -pid addresses their group; the child alone
    // is the fallback when the group cannot be signalled.
    if (::kill(-pid, SIGTERM) != 0) ::kill(pid, SIGTERM);
  }
  if (wait_reaped(state, grace_ms)) return true;
  {
    std::lock_guard<std::mutex> lock(table().mu);
    // The child may have ended between the time-out and taking the lock again.
    if (state->exited) return true;
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  }
  return wait_reaped(state, 2000);
}

// Signal 0 sends nothing and only checks the PID; EPERM means the process exists but may not be
// signalled by us.
bool alive_foreign(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

SpawnResult spawn_detached(const SpawnOptions& options) {
  SpawnResult r = spawn_with(options, POSIX_SPAWN_SETSID, -1, -1);
  if (r.ok()) watch_child(r.pid);
  return r;
}

bool spawn_detached(const std::vector<std::string>& argv) {
  SpawnOptions o;
  o.argv = argv;
  return spawn_detached(o).ok();
}

bool child_running(pid_t pid) {
  auto state = lookup(pid);
  // Unknown PIDs count as not running, and so do children of run_command, which are not entered in
  // the table.
  if (!state) return false;
  std::lock_guard<std::mutex> lock(table().mu);
  return !state->exited;
}

bool stop_process(pid_t pid, int grace_ms) {
  // To kill, 0 and negative numbers address groups of processes, so they are refused here.
  if (pid <= 0) return false;
  if (auto state = lookup(pid)) return stop_child(pid, state, grace_ms);
  // Not a child of ours: all that can be seen is whether the PID still answers.
  if (::kill(pid, SIGTERM) != 0) return errno == ESRCH;
  // TERM has been sent by now. Only a parent can wait for a process, so the end of this one is
  // polled for every 20 ms.
  auto deadline = Clock::now() + std::chrono::milliseconds(grace_ms);
  while (Clock::now() < deadline) {
    if (!alive_foreign(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  // At most 100 rounds of 20 ms, about two seconds, for KILL to show.
  for (int i = 0; i < 100 && alive_foreign(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !alive_foreign(pid);
}

std::optional<fs::path> find_on_path(const std::string& name) {
  // Directories can carry the execute bit too, so the file type is checked as well; stat follows
  // symbolic links, so a link to a program counts.
  auto usable = [](const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (usable(name)) return fs::absolute(name);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  // The fallback applies only when PATH is unset; an empty PATH gives one empty entry.
  std::string list = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    // For "/a::/b" the rounds see /a, then an empty entry, searched as the current directory, then
    // /b, which has no colon after it and ends the loop.
    size_t colon = list.find(':', start);
    std::string dir =
        list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / name;
    if (usable(candidate)) return fs::absolute(candidate);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

RunResult run_command(const std::vector<std::string>& argv, int timeout_ms, size_t max_output) {
  RunResult result;
  int pipefd[2];
  // O_CLOEXEC keeps both ends out of programs started elsewhere in this process; a stray copy of
  // the write end would hold back end of file.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  SpawnOptions o;
  o.argv = argv;
  // Its own process group, so a time-out also ends whatever the program started.
  SpawnResult s = spawn_with(o, POSIX_SPAWN_SETPGROUP, pipefd[1], pipefd[1]);
  ::close(pipefd[1]);
  // The parent's own write end is closed by now; while it stayed open, the read below could not
  // report end of file.
  if (!s.ok()) {
    ::close(pipefd[0]);
    result.error = s.error;
    result.output = s.error;
    return result;
  }
  pid_t pid = s.pid;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  for (;;) {
    int wait_ms = -1;
    if (timeout_ms > 0) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        // The child is still unreaped here, so its number cannot have passed to another process.
        result.timed_out = true;
        ::kill(-pid, SIGKILL);
        break;
      }
      wait_ms = static_cast<int>(left);
    }
    pollfd p{pipefd[0], POLLIN, 0};
    int pr = ::poll(&p, 1, wait_ms);
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) continue;
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // With max_output 10 and 8 bytes held, a read of 5 has room 2 and adds two bytes. Reading goes
    // on even with no room, since a full pipe would block the child.
    size_t room = max_output > result.output.size() ? max_output - result.output.size() : 0;
    result.output.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

// ---------------------------------------------------------------------------

std::unique_ptr<ChildProcess> ChildProcess::start(const SpawnOptions& options, std::string* error) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    if (error) *error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  SpawnResult s = spawn_with(options, POSIX_SPAWN_SETSID, pipefd[1], -1);
  ::close(pipefd[1]);
  if (!s.ok()) {
    ::close(pipefd[0]);
    if (error) *error = s.error;
    return nullptr;
  }
  auto child = std::unique_ptr<ChildProcess>(new ChildProcess(s.pid, pipefd[0]));
  child->watch_ = watch_child(s.pid);
  return child;
}

ChildProcess::~ChildProcess() {
  // Stopping comes before the close: with the read end gone, a child still writing would get
  // SIGPIPE.
  if (running()) stop(2000);
  ::close(out_fd_);
}

bool ChildProcess::running() const {
  // watch_ is a shared_ptr<void>, so the header need not know ChildTable; behind it is the State
  // that start stored.
  auto state = std::static_pointer_cast<ChildTable::State>(watch_);
  std::lock_guard<std::mutex> lock(table().mu);
  return !state->exited;
}

ChildProcess::Read ChildProcess::read_line(std::string* line, int timeout_ms,
                                           size_t max_line_bytes) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Buffered text is served before the descriptor is looked at, so one read holding three lines
  // answers three calls. The buffer and flags have no lock: one reader at a time.
  for (;;) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      bool was_skipping = skipping_;
      skipping_ = false;
      std::string got = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (was_skipping) continue;  // the tail of a line already reported too long
      if (!got.empty() && got.back() == '\r') got.pop_back();
      if (got.size() > max_line_bytes) return Read::kTooLong;
      *line = std::move(got);
      return Read::kLine;
    }
    // The extra byte leaves room for a CR whose LF has yet to arrive: with a limit of 10, 11 bytes
    // may still be a fitting line, 12 cannot. The line is reported once; its further pieces are
    // cleared silently until the LF turns up.
    if (buffer_.size() > max_line_bytes + 1) {
      buffer_.clear();
      if (!skipping_) {
        skipping_ = true;
        return Read::kTooLong;
      }
    }
    if (eof_) {
      // Text without a final newline is handed out as a last line, and the next call answers kEnd.
      // The remains of a skipped line are dropped.
      if (buffer_.empty() || skipping_) {
        buffer_.clear();
        return Read::kEnd;
      }
      std::string got = std::move(buffer_);
      buffer_.clear();
      if (!got.empty() && got.back() == '\r') got.pop_back();
      *line = std::move(got);
      return Read::kLine;
    }
    int wait_ms = -1;
    if (timeout_ms > 0) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Read::kTimeout;
      wait_ms = static_cast<int>(left);
    }
    pollfd p{out_fd_, POLLIN, 0};
    int pr = ::poll(&p, 1, wait_ms);
    if (pr < 0 && errno == EINTR) continue;
    // A partial line stays in buffer_ for the next call.
    if (pr == 0) return Read::kTimeout;
    if (pr < 0) {
      eof_ = true;
      continue;
    }
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // The next round still has to hand out what is buffered, so the end is only noted here.
      eof_ = true;
      continue;
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<int> ChildProcess::wait(int timeout_ms) {
  auto state = std::static_pointer_cast<ChildTable::State>(watch_);
  if (!wait_reaped(state, timeout_ms)) return std::nullopt;
  // wait_reaped released the lock on return, so it is taken again to read status. The record
  // stays, so wait can be called repeatedly.
  std::lock_guard<std::mutex> lock(table().mu);
  return decode_status(state->status);
}

void ChildProcess::stop(int grace_ms) {
  stop_child(pid_, std::static_pointer_cast<ChildTable::State>(watch_), grace_ms);
}

}  // namespace karvelt
