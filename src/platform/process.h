// Starting outside programs without a shell. Programs are found on PATH, so tests
// put stand-ins first on it.
//
// Every child is started with posix_spawn (never fork: the process is threaded), with
// the signal mask cleared and SIGPIPE, SIGINT, SIGTERM, SIGHUP and SIGCHLD back at
// their defaults, whatever this process does with them. Detached children and child
// handles are reaped by a waiter thread of their own, so no zombie is left behind.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace karvelt {

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0]: a path, or a name looked up on PATH
  // Set in the child's environment on top of this process's (replacing same names).
  std::vector<std::pair<std::string, std::string>> extra_env;
};

struct SpawnResult {
  pid_t pid = -1;
  std::string error;  // non-empty when the program could not be started
  bool ok() const { return error.empty(); }
};

// Starts the program in a session of its own (POSIX_SPAWN_SETSID: no terminal, not
// hit by the terminal's signals), standard streams on /dev/null, not waited for.
SpawnResult spawn_detached(const SpawnOptions& options);
// The same for a bare argument list; answers whether it could be started.
bool spawn_detached(const std::vector<std::string>& argv);

// Ends a process: SIGTERM, up to `grace_ms` for it to go, then SIGKILL. A child
// started here is signalled as its whole process group (its session's helpers go
// too) and is known to be gone once reaped, so its PID is never signalled after
// reuse. Answers whether the process is gone.
bool stop_process(pid_t pid, int grace_ms);

// Whether a child started by spawn_detached or ChildProcess is still running.
bool child_running(pid_t pid);

// The absolute path of an executable `name` on PATH (as posix_spawnp would find
// it), or nullopt. A name holding "/" is taken as a path.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

struct RunResult {
  int exit_code = -1;  // -1: could not start, or killed (a signal or the time-out)
  bool timed_out = false;
  std::string output;  // standard output and error together (at most max_output)
  std::string error;   // why it could not start; empty otherwise
};

// Runs argv in a process group of its own and waits for it. timeout_ms <= 0 waits
// without limit; otherwise the group is killed when the time is up. Output beyond
// `max_output` bytes is read and dropped.
RunResult run_command(const std::vector<std::string>& argv, int timeout_ms,
                      size_t max_output = 1u << 20);

// A running child whose standard output is read line by line; standard input and
// error are on /dev/null. Dropping the handle stops the child (stop(2000)).
class ChildProcess {
 public:
  // Starts the program in a session of its own; nullptr with `*error` set when it
  // could not be started.
  static std::unique_ptr<ChildProcess> start(const SpawnOptions& options, std::string* error);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  enum class Read { kLine, kTimeout, kEnd, kTooLong };
  // The next line of standard output (LF or CR LF, terminator dropped), waiting at
  // most `timeout_ms` (<= 0: no limit). kEnd: the output was closed; kTooLong: a line
  // exceeded `max_line_bytes` (the rest of it is skipped).
  Read read_line(std::string* line, int timeout_ms, size_t max_line_bytes = 64u << 10);

  bool running() const;
  // The exit status once the child has ended within `timeout_ms` (<= 0: no limit):
  // the exit code, or 128 + signal number; nullopt while it still runs.
  std::optional<int> wait(int timeout_ms);
  // TERM, up to `grace_ms`, KILL.
  void stop(int grace_ms);

 private:
  ChildProcess(pid_t pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}
  pid_t pid_;
  int out_fd_;
  std::shared_ptr<void> watch_;  // the waiter's record of this child
  std::string buffer_;
  bool eof_ = false;
  bool skipping_ = false;  // the rest of a too-long line is being dropped
};

}  // namespace karvelt
