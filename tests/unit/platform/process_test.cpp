// Children started through the process seam: their session, streams, environment
// and signals, the stop by PID, run_command's time-outs and line-by-line output.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/json_io.h"

namespace karvelt {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Fields of /proc/<pid>/stat after the command name: state, ppid, pgrp, session.
struct ProcStat {
  char state = '?';
  long ppid = 0, pgrp = 0, session = 0;
};
// The command name stands in parentheses and may itself hold spaces or a ')', so the search runs
// from the end. In "12 (a) b) S 1 12 12" the last ')' is the right one, and two characters on, the
// rest begins with the state "S". Gives nullopt when the process has no stat file any more.
std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (text.empty() || close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  ProcStat s;
  rest >> s.state >> s.ppid >> s.pgrp >> s.session;
  return s;
}

// A zombie counts as gone: it has ended and waits for its parent to collect it. This matters for
// processes that are not children of the test.
bool gone(pid_t pid) {
  auto s = proc_stat(pid);
  return !s || s->state == 'Z' || s->state == 'X';
}

// Polls every 10 ms. The check after the loop catches a condition that came true during the last
// sleep, and makes sure it is tested at least once even with ms = 0.
bool wait_for(const std::function<bool()>& cond, int ms = 5000) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kv-proc-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(ProcessTest, DetachedChildGetsItsOwnSessionNullStreamsAndExtraEnvironment) {
  // A descriptor of this process without close-on-exec must not reach the child.
  // (A high number: the shell's own pipes take the low ones.)
  int opened = ::open(file("leak").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(opened, 3);
  // dup2 does not copy the close-on-exec flag, so 57 would pass through an exec unless the spawn
  // code closes it.
  int leaked = ::dup2(opened, 57);
  ::close(opened);
  ASSERT_EQ(leaked, 57);
  SpawnOptions o;
  o.argv = {"sh", "-c",
            "printf '%s|%s' \"$KV_EXTRA\" \"$HOME\" > \"$OUT.env\"; "
            // Substitutions look at the shell's own descriptors before any redirection.
            "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); list=$(ls /proc/$$/fd); "
            "echo \"$fds\" > \"$OUT.fd\"; echo \"$list\" > \"$OUT.list\"; exec sleep 30"};
  // HOME is already set in most environments, so it checks replacing a variable and not just
  // adding one. The value "a b=c" checks that the split is at the first '=' and that spaces
  // survive.
  o.extra_env = {{"KV_EXTRA", "a b=c"}, {"OUT", file("out")}, {"HOME", "/replaced"}};
  // Descriptor 57 has to be open during this call, or its absence from the child's list would
  // prove nothing.
  SpawnResult r = spawn_detached(o);
  ::close(leaked);
  ASSERT_TRUE(r.ok()) << r.error;
  // The script writes out.list last, so once it has content the other two files are complete.
  // Existence alone is not enough, since the shell creates the file before echo writes to it.
  ASSERT_TRUE(wait_for(
      [&] { return fs::exists(file("out.list")) && fs::file_size(file("out.list")) > 0; }));
  EXPECT_EQ(read_file_bytes(file("out.env")), "a b=c|/replaced");
  EXPECT_EQ(read_file_bytes(file("out.fd")), "/dev/null\n/dev/null\n/dev/null\n");
  std::istringstream list(read_file_bytes(file("out.list")));
  for (std::string fd; list >> fd;) EXPECT_NE(fd, std::to_string(leaked));
  auto st = proc_stat(r.pid);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->session, r.pid);  // a session leader: POSIX_SPAWN_SETSID
  // The child leads its own process group too, so a signal to the group reaches what it started
  // but not this test.
  EXPECT_EQ(st->pgrp, r.pid);
  EXPECT_TRUE(child_running(r.pid));

  EXPECT_TRUE(stop_process(r.pid, 2000));
  EXPECT_FALSE(child_running(r.pid));
  EXPECT_TRUE(gone(r.pid));               // reaped: no zombie left
  EXPECT_TRUE(stop_process(r.pid, 100));  // an old PID of ours is not signalled again
}

TEST_F(ProcessTest, ProgramThatCannotStart) {
  SpawnOptions o;
  o.argv = {"/nonexistent/karvelt-test-program"};
  SpawnResult r = spawn_detached(o);
  EXPECT_FALSE(r.ok());
  // A failed exec is reported to the caller as the system's error text, and not as a child that
  // starts and then exits.
  EXPECT_NE(r.error.find("No such file"), std::string::npos) << r.error;
  o.argv = {};
  EXPECT_FALSE(spawn_detached(o).ok());
  std::string error;
  o.argv = {"karvelt-no-such-program-on-path"};
  EXPECT_EQ(ChildProcess::start(o, &error), nullptr);
  EXPECT_FALSE(error.empty());
}

TEST_F(ProcessTest, SignalsThisProcessIgnoresAreBackToDefaultInTheChild) {
  struct sigaction ignore {
  }, old_term{}, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across exec, unlike one with a handler. Without a reset in the
  // spawn code, sleep would ignore TERM and end only by KILL.
  sigaction(SIGTERM, &ignore, &old_term);
  sigaction(SIGPIPE, &ignore, &old_pipe);
  SpawnOptions o;
  o.argv = {"sleep", "30"};
  std::string error;
  auto child = ChildProcess::start(o, &error);
  // Put back before the first assertion, so that a failure can't leave the test process ignoring
  // these signals.
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(child) << error;
  auto t0 = Clock::now();
  child->stop(5000);
  EXPECT_LT(ms_since(t0), 3000);  // TERM was enough, no waiting for the KILL
  // Death by a signal is reported as 128 plus its number, as shells do: 128 + 15 = 143. The status
  // can still be fetched after stop has returned.
  EXPECT_EQ(child->wait(1000), std::optional<int>(128 + SIGTERM));
}

TEST_F(ProcessTest, StopEscalatesToKillAndTakesTheWholeGroup) {
  SpawnOptions o;
  // The shell ignores TERM (and so does its background sleep); only KILL ends them.
  o.argv = {"sh", "-c", "trap '' TERM; sleep 30 & echo $! > \"$PIDFILE\"; wait"};
  o.extra_env = {{"PIDFILE", file("pid")}};
  SpawnResult r = spawn_detached(o);
  ASSERT_TRUE(r.ok()) << r.error;
  // More than one byte means at least a digit and the line feed of echo, so the PID can be read.
  ASSERT_TRUE(wait_for([&] { return fs::exists(file("pid")) && fs::file_size(file("pid")) > 1; }));
  pid_t grandchild = std::stoi(read_file_bytes(file("pid")));
  auto t0 = Clock::now();
  EXPECT_TRUE(stop_process(r.pid, 400));
  long took = ms_since(t0);
  // TERM has no effect here, so the call must use up the whole 400 ms before KILL; a shorter time
  // would mean that KILL came too early.
  EXPECT_GE(took, 400);
  EXPECT_LT(took, 3000);
  // The background sleep is not our child, so its end is polled for. The 3 s limit is well below
  // its own 30 s, so it can't pass by running out.
  EXPECT_TRUE(wait_for([&] { return gone(grandchild); }, 3000));
}

TEST_F(ProcessTest, StopOfAProcessThatIsNotOurChild) {
  // run_command's own children are not in the table: a plain PID.
  std::thread t([&] {
    // Blocks until the program ends, hence the thread. The exec keeps the PID that $$ wrote, so
    // the file names the sleep itself.
    run_command({"sh", "-c", "echo $$ > \"" + file("pid") + "\"; exec sleep 30"}, 0);
  });
  ASSERT_TRUE(wait_for([&] { return fs::exists(file("pid")) && fs::file_size(file("pid")) > 1; }));
  pid_t pid = std::stoi(read_file_bytes(file("pid")));
  EXPECT_TRUE(stop_process(pid, 1000));
  t.join();
  // To kill(), -1 means every process the caller may signal, so it must be refused as a PID.
  EXPECT_FALSE(stop_process(-1, 10));
}

TEST_F(ProcessTest, RunCommandTable) {
  struct Case {
    std::vector<std::string> argv;
    int timeout_ms;
    // -1 stands both for a time-out and for a program that did not start; timed_out tells the two
    // apart.
    int exit_code;
    bool timed_out;
    // Standard output and standard error together, in the order written. What arrived before a
    // time-out is kept, as "started" shows.
    std::string output;
  };
  const std::vector<Case> cases = {
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, 5000, 3, false, "out\nerr\n"},
      // No time-out at all: 0 waits as long as it takes.
      {{"sh", "-c", "sleep 1; echo late"}, 0, 0, false, "late\n"},
      {{"sh", "-c", "echo started; exec sleep 30"}, 300, -1, true, "started\n"},
      {{"karvelt-no-such-program-on-path"}, 1000, -1, false, ""},
  };
  for (const Case& c : cases) {
    RunResult r = run_command(c.argv, c.timeout_ms);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.argv.back();
    EXPECT_EQ(r.timed_out, c.timed_out) << c.argv.back();
    // A program that did not start has no output to compare, so the error text is checked in its
    // place.
    if (c.exit_code == -1 && !c.timed_out)
      EXPECT_FALSE(r.error.empty());
    else
      EXPECT_EQ(r.output, c.output) << c.argv.back();
  }
}

TEST_F(ProcessTest, RunCommandTimeOutEndsWhatTheProgramStarted) {
  // The background sleep keeps the output open; the group kill ends it as well, so
  // the call does not wait 30 s for the pipe to close.
  auto t0 = Clock::now();
  RunResult r = run_command({"sh", "-c", "sleep 30 & sleep 30"}, 300);
  EXPECT_TRUE(r.timed_out);
  // Far below the 30 s of either sleep, so waiting for one of them to finish would fail here.
  EXPECT_LT(ms_since(t0), 3000);
}

TEST_F(ProcessTest, RunCommandOutputIsBounded) {
  RunResult r = run_command({"sh", "-c", "head -c 300000 /dev/zero; echo done >&2"}, 5000, 1000);
  // The limit of 1000 applies to what is kept, not to what the program may write. The rest still
  // has to be read: 300000 bytes do not fit into a pipe of the default size, and the program would
  // hang until the time-out.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output.size(), 1000u);
}

TEST_F(ProcessTest, ChildOutputLineByLine) {
  SpawnOptions o;
  o.argv = {"sh", "-c", "printf 'one\\r\\ntwo\\n'; sleep 1; printf 'three'; exit 4"};
  std::string error;
  auto child = ChildProcess::start(o, &error);
  ASSERT_TRUE(child) << error;
  std::string line;
  EXPECT_EQ(child->read_line(&line, 3000), ChildProcess::Read::kLine);
  EXPECT_EQ(line, "one");
  EXPECT_EQ(child->read_line(&line, 3000), ChildProcess::Read::kLine);
  EXPECT_EQ(line, "two");
  // The script sleeps for 1 s at this point. A time-out is not the end of the output: the next
  // call goes on with the same stream and gets "three".
  EXPECT_EQ(child->read_line(&line, 200), ChildProcess::Read::kTimeout);
  EXPECT_EQ(child->read_line(&line, 5000), ChildProcess::Read::kLine);
  EXPECT_EQ(line, "three");  // the last line needs no line break
  EXPECT_EQ(child->read_line(&line, 5000), ChildProcess::Read::kEnd);
  // The end of the output and the exit status are separate: the status is fetched after kEnd.
  EXPECT_EQ(child->wait(5000), std::optional<int>(4));
  EXPECT_FALSE(child->running());
}

TEST_F(ProcessTest, ChildLineTooLongIsSkippedNotHeld) {
  SpawnOptions o;
  // tr turns the zero bytes into one line of 200000 x, which the first echo ends.
  o.argv = {"sh", "-c", "head -c 200000 /dev/zero | tr '\\0' x; echo; echo after"};
  std::string error;
  auto child = ChildProcess::start(o, &error);
  ASSERT_TRUE(child) << error;
  std::string line;
  EXPECT_EQ(child->read_line(&line, 5000, 1000), ChildProcess::Read::kTooLong);
  // The long line is reported once and its remainder dropped up to the line break; otherwise this
  // read would return more of the x.
  EXPECT_EQ(child->read_line(&line, 5000, 1000), ChildProcess::Read::kLine);
  EXPECT_EQ(line, "after");
}

TEST_F(ProcessTest, DroppingTheHandleStopsTheChild) {
  SpawnOptions o;
  o.argv = {"sleep", "30"};
  std::string error;
  auto child = ChildProcess::start(o, &error);
  ASSERT_TRUE(child) << error;
  pid_t pid = child->pid();
  child.reset();
  // Checked without polling, so releasing the handle must not return before the child has ended.
  EXPECT_TRUE(gone(pid));
}

TEST_F(ProcessTest, FindOnPath) {
  fs::create_directories(dir_ / "bin");
  write_file_atomic(dir_ / "bin" / "kvtool", "#!/bin/sh\n");
  fs::permissions(dir_ / "bin" / "kvtool", fs::perms::owner_all);
  write_file_atomic(dir_ / "bin" / "kvplain", "not executable");
  // A directory usually has its execute bits set, so a check of permissions alone would take it
  // for a program.
  fs::create_directories(dir_ / "bin" / "kvdir");
  // Copied into a string, because the pointer from getenv may become invalid when setenv changes
  // the variable.
  std::string old = getenv("PATH") ? getenv("PATH") : "";
  ::setenv("PATH", ("/nonexistent:" + (dir_ / "bin").string() + ":" + old).c_str(), 1);
  // The search has to go past the first PATH entry, a directory that does not exist.
  EXPECT_EQ(find_on_path("kvtool"), std::optional<fs::path>(dir_ / "bin" / "kvtool"));
  EXPECT_EQ(find_on_path("kvplain"), std::nullopt);
  EXPECT_EQ(find_on_path("kvdir"), std::nullopt);
  EXPECT_EQ(find_on_path("karvelt-no-such-program-on-path"), std::nullopt);
  // A name with a slash is taken as a path and not looked up in the PATH directories.
  EXPECT_EQ(find_on_path((dir_ / "bin" / "kvtool").string()),
            std::optional<fs::path>(dir_ / "bin" / "kvtool"));
  ::setenv("PATH", old.c_str(), 1);
}

}  // namespace
}  // namespace karvelt
