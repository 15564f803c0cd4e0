/*
 * Runs the installation mode against two small trees in a temporary folder: a new bundle and an
 * old installation that also holds the user's own files. The fixture replaces the program start by
 * a hook that records the path and whether the file already had the new content, shortens the
 * waits and captures the log. The tests then judge a run by its exit code, log, file trees and
 * recorded windows. The cases cover a plain replacement, a running target, a missing status window
 * and a target folder without write permission.
 */
#include "update/install_mode.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/json_io.h"
#include "config/paths.h"
#include "platform/process.h"
#include "platform/toolkit_headless.h"
#include "update_support.h"

namespace karvelt {
namespace {
namespace fs = std::filesystem;
using testing_support::TempDir;

// The final chmod gives the exact mode whatever the umask, which the permission checks and the
// unprivileged run rely on.
void put(const fs::path& p, const std::string& bytes, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  write_file_atomic(p, bytes);
  ::chmod(p.c_str(), mode);
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  // Resuming one character later also counts overlapping matches: "aa" is found twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every file below `root` (links as "-> target"), for byte-for-byte comparisons.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    // Links are tested first because is_regular_file follows them and would record the content of
    // the file they point to.
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      out[rel] = read_file_bytes(it->path());
    else
      out[rel] = "<dir>";
  }
  return out;
}

class InstallMode : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both trees hold karvelt and web_creator; templates and Viewer.html exist only in the new
    // one, assets, library and notes.txt only in the old one, so replaced, added and untouched
    // items can be told apart.
    src_ = dir_.path() / "new";
    old_ = dir_.path() / "old";
    put(src_ / "karvelt", "#!/bin/sh\necho new\n", 0755);
    put(src_ / "web_creator/index.html", "new page");
    put(src_ / "web_creator/js/app.js", "new js");
    put(src_ / "templates/t.md", "new template");
    put(src_ / "Viewer.html", "new viewer");
    put(old_ / "karvelt", "#!/bin/sh\necho old\n", 0755);
    put(old_ / "web_creator/index.html", "old page");
    put(old_ / "web_creator/old.html", "only old");
    put(old_ / "assets/a.png", "old asset");
    put(old_ / "library/creatures/wolf.md", "# Wolf");
    put(old_ / "notes.txt", "mine");
  }

  InstallOptions options(Toolkit* toolkit) {
    InstallOptions o;
    o.target = old_ / "karvelt";
    o.source_exe = src_ / "karvelt";
    o.toolkit = toolkit;
    o.timing.initial_wait = std::chrono::milliseconds(20);
    o.timing.retry_wait = std::chrono::milliseconds(20);
    o.timing.poll = std::chrono::milliseconds(10);
    // Called in place of a real start; it captures this, so the options must not outlive the
    // fixture.
    o.start_target = [this](const fs::path& p) {
      std::lock_guard<std::mutex> lock(mu_);
      started_.push_back(p);
      // The target starts only once the copy has finished.
      started_new_ = read_file_bytes(p) == "#!/bin/sh\necho new\n";
      return true;
    };
    return o;
  }

  int run(const InstallOptions& o) {
    ::testing::internal::CaptureStdout();
    int code = run_installation(o);
    log_ = ::testing::internal::GetCapturedStdout();
    return code;
  }

  TempDir dir_;
  fs::path src_, old_;
  std::mutex mu_;
  std::vector<fs::path> started_;
  bool started_new_ = false;
  std::string log_;
};

TEST_F(InstallMode, ReplacesTheProgramsOwnItemsOnly) {
  // The installed web_creator is a link to a folder elsewhere: the link is replaced,
  // the folder it named is left alone.
  fs::path elsewhere = dir_.path() / "elsewhere";
  put(elsewhere / "keep.html", "not ours");
  fs::remove_all(old_ / "web_creator");
  fs::create_directory_symlink(elsewhere, old_ / "web_creator");
  // Read before the run, since the installed program has to end up with the source's modification
  // time down to the nanosecond.
  struct stat src_st {};
  ::stat((src_ / "karvelt").c_str(), &src_st);
  auto library_before = snapshot(old_ / "library");

  HeadlessToolkit toolkit;
  EXPECT_EQ(run(options(&toolkit)), 0) << log_;
  EXPECT_NE(log_.find("--- INSTALLATIONS MODUS ---\nZiel: " + (old_ / "karvelt").string() + "\n"),
            std::string::npos)
      << log_;
  EXPECT_EQ(count(log_, "Erfolgreich kopiert!"), 1);
  EXPECT_EQ(count(log_, "Zugriff verweigert"), 0);
  EXPECT_NE(log_.find("Starte Haupt-App..."), std::string::npos);
  EXPECT_EQ(started_, std::vector<fs::path>{old_ / "karvelt"});
  EXPECT_TRUE(started_new_);

  EXPECT_EQ(snapshot(old_ / "web_creator"), snapshot(src_ / "web_creator"));
  // Needed besides the comparison above: iterating a folder through a link gives the same entries,
  // so a link whose target had been overwritten would pass it.
  EXPECT_FALSE(fs::is_symlink(old_ / "web_creator"));
  EXPECT_EQ(read_file_bytes(old_ / "templates/t.md"), "new template");
  EXPECT_EQ(read_file_bytes(old_ / "Viewer.html"), "new viewer");
  EXPECT_EQ(read_file_bytes(old_ / "assets/a.png"), "old asset");  // the new bundle brings none
  EXPECT_EQ(snapshot(old_ / "library"), library_before);
  EXPECT_EQ(read_file_bytes(old_ / "notes.txt"), "mine");
  EXPECT_EQ(read_file_bytes(elsewhere / "keep.html"), "not ours");
  struct stat st {};
  ::stat((old_ / "karvelt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_mtim.tv_sec, src_st.st_mtim.tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, src_st.st_mtim.tv_nsec);
  // No item set up here has a name beginning with a dot, so such an entry could only come from the
  // installation.
  for (const auto& e : fs::directory_iterator(old_))
    EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();

  // The status window as the toolkit recorded it, closed once the copy was done.
  json w = toolkit.records().at(0);
  EXPECT_EQ(w["title"], "Karvelt Update");
  EXPECT_EQ(w["width"], 360);
  EXPECT_EQ(w["height"], 100);
  EXPECT_EQ(w["x"], (1920 - 360) / 2);
  EXPECT_EQ(w["y"], (1080 - 100) / 2);
  EXPECT_EQ(w["decorated"], false);
  EXPECT_EQ(w["keep_above"], true);
  EXPECT_EQ(w["background"], "#1a1610");
  EXPECT_EQ(w["frame_color"], "#d4af37");
  EXPECT_EQ(w["open"], false);
  json label = w["widgets"].at(0);
  EXPECT_EQ(label["text"],
            "\xF0\x9F\x94\x84  Updating Karvelt...\nPlease wait, the app will restart shortly.");
  EXPECT_EQ(label["color"], "#e0d6c3");
  EXPECT_EQ(label["points"], 10);
  EXPECT_EQ(label["pad_top"], 14);
  EXPECT_EQ(label["pad_sides"], 14);
  EXPECT_EQ(toolkit.records().size(), 1u);  // no error box
}

TEST_F(InstallMode, StopsExactlyTheRunningInstanceOfTheTarget) {
  const fs::path busy = executable_dir() / "busy_program";
  // copy_file without options fails if the destination exists, so the script has to go first.
  fs::remove(old_ / "karvelt");
  fs::copy_file(busy, old_ / "karvelt");
  fs::path other = dir_.path() / "other" / "karvelt";  // same name, another program
  fs::create_directories(other.parent_path());
  fs::copy_file(busy, other);
  SpawnResult old_run = spawn_detached(SpawnOptions{{(old_ / "karvelt").string()}, {}});
  SpawnResult other_run = spawn_detached(SpawnOptions{{other.string()}, {}});
  ASSERT_TRUE(old_run.ok() && other_run.ok());
  // Polls for at most 200 x 5 ms = 1 s, until the new process is found under the target's path.
  for (int i = 0; i < 200 && running_instances(old_ / "karvelt").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(running_instances(old_ / "karvelt"), std::vector<pid_t>{old_run.pid});

  HeadlessToolkit toolkit;
  InstallOptions o = options(&toolkit);
  o.timing.retry_wait = std::chrono::milliseconds(200);
  EXPECT_EQ(run(o), 0) << log_;
  // Attempt 0 has to fail because the target is still running; a later one succeeds after that
  // process has ended.
  EXPECT_NE(log_.find("Zugriff verweigert (Programm läuft noch). Warte... (0/20)\n"),
            std::string::npos)
      << log_;
  EXPECT_EQ(count(log_, "Erfolgreich kopiert!"), 1);
  EXPECT_FALSE(child_running(old_run.pid));
  EXPECT_TRUE(child_running(other_run.pid));
  EXPECT_EQ(read_file_bytes(old_ / "karvelt"), "#!/bin/sh\necho new\n");
  stop_process(other_run.pid, 1000);
}

TEST_F(InstallMode, WithoutAStatusWindowItWaitsForTheCopy) {
  InstallOptions o = options(nullptr);
  // Long enough that a start not waiting for the copy would find the old script and leave
  // started_new_ false.
  o.timing.initial_wait = std::chrono::milliseconds(300);
  EXPECT_EQ(run(o), 0) << log_;
  EXPECT_NE(log_.find("Statusfenster konnte nicht angezeigt werden: "), std::string::npos);
  EXPECT_TRUE(started_new_);
  EXPECT_LT(log_.find("Erfolgreich kopiert!"), log_.find("Starte Haupt-App..."));
}

// A target folder that can never be written: twenty failed attempts, the error box,
// the old program started again, nothing changed. Runs in a child process of its
// own, as an unprivileged user when the tests run as root (root writes anywhere).
TEST_F(InstallMode, ATargetThatCannotBeWrittenEndsInTheErrorBox) {
  // This style executes the test binary afresh and runs the test from its beginning up to
  // EXPECT_EXIT, instead of continuing in a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Another user must be able to pass through these folders, whatever the umask made of them.
  for (const fs::path& p : {dir_.path(), src_, old_}) ::chmod(p.c_str(), 0755);
  auto before = snapshot(old_);
  ::chmod(old_.c_str(), 0555);
  // The death test's process builds a fixture, and so a folder, of its own, which no
  // destructor removes after _Exit: the attempt runs in a child of it, without
  // privileges, and the folder goes once that child is done.
  auto attempt = [&] {
    // The group goes first: once user 0 is given up, the process may no longer change its group.
    if (::geteuid() == 0 &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
      std::cerr << "cannot drop privileges";
      std::_Exit(3);
    }
    HeadlessToolkit toolkit;
    bool box_ok = false;
    // Plays the user: looks for the open error box for up to 2000 x 5 ms = 10 s, checks its texts
    // and closes it by its id.
    std::thread user([&] {
      for (int i = 0; i < 2000; ++i) {
        for (const json& w : toolkit.records())
          if (w["kind"] == "error_box" && w["open"] == true) {
            box_ok = w["title"] == "Karvelt Update fehlgeschlagen" &&
                     w["message"] == install_error_message() &&
                     count(w["message"].get<std::string>(), "\n\n") == 2;
            toolkit.close(w["id"].get<int>());
            return;
          }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    InstallOptions o = options(&toolkit);
    o.timing.retry_wait = std::chrono::milliseconds(2);
    int code = run(o);
    // box_ok is written by the other thread and may be read only after this join.
    user.join();
    // Only the exit status and stderr leave this process, so findings are collected as text
    // instead of EXPECT failures.
    std::string problems;
    if (code != 1) problems += "exit code " + std::to_string(code) + "; ";
    if (count(log_, "Zugriff verweigert (") != 20) problems += "not twenty failures; ";
    if (log_.find(". Warte... (19/20)\nKopieren nach mehreren Versuchen fehlgeschlagen.\n") ==
        std::string::npos)
      problems += "no last failure line and error; ";
    if (!box_ok) problems += "error box wrong; ";
    if (started_ != std::vector<fs::path>{old_ / "karvelt"})
      problems += "old program not started; ";
    if (snapshot(old_) != before) problems += "items changed; ";
    if (log_.find("Starte Haupt-App") != std::string::npos) problems += "success line; ";
    if (!problems.empty()) {
      std::cerr << problems << "\n" << log_;
      std::_Exit(4);
    }
    std::_Exit(0);
  };
  auto body = [&] {
    pid_t child = ::fork();
    // Does not return, since each path through attempt ends in _Exit; the lines below run only in
    // the parent.
    if (child == 0) attempt();
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    dir_.remove();
    // Passes on the child's code: 0 for success, 3 for privileges not dropped, 4 for findings; 5
    // means the fork failed or a signal ended the child.
    std::_Exit(child > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 5);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
  ::chmod(old_.c_str(), 0755);
  EXPECT_EQ(snapshot(old_), before);
}

}  // namespace
}  // namespace karvelt
