#include "update/install_mode.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "common/log.h"

namespace karvelt {
namespace fs = std::filesystem;

std::string install_error_message() {
  return "Das Update konnte nicht installiert werden — vermutlich hat dein Antivirus-Programm die "
         "heruntergeladene Update-Datei blockiert oder verzögert freigegeben.\n\n"
         "Die aktuell installierte Version bleibt unverändert nutzbar.\n\n"
         "Bitte füge Karvelt (Installationsordner UND den Temp-Ordner) als Ausnahme in deinem "
         "Antivirus-Programm hinzu und versuche das Update danach erneut.";
}

ToolWindowSpec install_status_window_spec() {
  ToolWindowSpec s;
  s.title = "Karvelt Update";
  s.width = 360;
  s.height = 100;
  s.centred = true;
  s.decorated = false;
  s.keep_above = true;
  s.background = "#1a1610";
  s.frame_color = "#d4af37";
  ToolWidget label;
  label.kind = ToolWidget::Kind::kLabel;
  label.name = "status";
  label.text = kStatusWindowText;
  label.font_family = "Segoe UI,sans";
  label.font_points = 10;
  label.color = "#e0d6c3";
  label.pad_top = label.pad_bottom = label.pad_sides = 14;
  label.fill = true;
  s.widgets.push_back(label);
  return s;
}

std::vector<std::string> install_item_names() {
  return {"web_creator", "templates", "assets", "Viewer.html", "karvelt"};
}

// ---------------------------------------------------------------- busy rule

namespace {

std::string link_text(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n < 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// The forms in which the kernel may name the target as a process's executable.
std::vector<std::string> target_names(const fs::path& target) {
  std::vector<std::string> names;
  fs::path plain = fs::absolute(target).lexically_normal();
  names.push_back(plain.string());
  std::error_code ec;
  fs::path canon = fs::weakly_canonical(plain, ec);
  if (!ec && canon != plain) names.push_back(canon.string());
  return names;
}

bool names_target(const std::string& exe, const std::vector<std::string>& names) {
  for (const std::string& n : names)
    if (exe == n || exe == n + " (deleted)") return true;
  return false;
}

// Signals `pid` only if it still runs the target: through a pidfd, so a PID reused
// between the check and the signal is never hit.
void signal_instance(pid_t pid, int sig, const std::vector<std::string>& names) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    if (names_target(link_text("/proc/" + std::to_string(pid) + "/exe"), names))
      ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
    ::close(fd);
    return;
  }
  if (errno != ENOSYS) return;  // already gone
#endif
  if (names_target(link_text("/proc/" + std::to_string(pid) + "/exe"), names)) ::kill(pid, sig);
}

}  // namespace

std::vector<pid_t> running_instances(const fs::path& target) {
  std::vector<pid_t> out;
  const std::vector<std::string> names = target_names(target);
  const pid_t self = ::getpid();
  const uid_t uid = ::geteuid();
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* ent = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(ent->d_name, &end, 10);
    if (!end || *end != '\0' || pid <= 0 || pid == self) continue;
    std::string dir = std::string("/proc/") + ent->d_name;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != uid) continue;
    if (names_target(link_text(dir + "/exe"), names)) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

// ---------------------------------------------------------------- one attempt

namespace {

std::string errno_text(const std::string& what, const fs::path& p) {
  return what + " " + p.string() + ": " + std::strerror(errno);
}

// Copies a file, folder or link with its content, permission bits and times.
void copy_item(const fs::path& src, const fs::path& dst) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0)
    throw std::runtime_error(errno_text("kann nicht lesen:", src));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (S_ISLNK(st.st_mode)) {
    std::string to = link_text(src.string());
    if (::symlink(to.c_str(), dst.c_str()) != 0)
      throw std::runtime_error(errno_text("kann nicht schreiben:", dst));
    ::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(dst.c_str(), 0700) != 0)
      throw std::runtime_error(errno_text("kann nicht anlegen:", dst));
    DIR* d = ::opendir(src.c_str());
    if (!d) throw std::runtime_error(errno_text("kann nicht lesen:", src));
    std::vector<std::string> children;
    while (dirent* ent = ::readdir(d)) {
      std::string n = ent->d_name;
      if (n != "." && n != "..") children.push_back(n);
    }
    ::closedir(d);
    for (const std::string& n : children) copy_item(src / n, dst / n);
    if (::chmod(dst.c_str(), st.st_mode & 07777) != 0)
      throw std::runtime_error(errno_text("kann nicht ändern:", dst));
    ::utimensat(AT_FDCWD, dst.c_str(), times, 0);
    return;
  }
  if (!S_ISREG(st.st_mode)) return;  // sockets, devices: not part of a program
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) throw std::runtime_error(errno_text("kann nicht lesen:", src));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    ::close(in);
    throw std::runtime_error(errno_text("kann nicht schreiben:", dst));
  }
  std::string failure;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = errno_text("kann nicht lesen:", src);
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = errno_text("kann nicht schreiben:", dst);
        break;
      }
      off += w;
    }
    if (!failure.empty()) break;
  }
  if (failure.empty() && ::fchmod(out, st.st_mode & 07777) != 0)
    failure = errno_text("kann nicht ändern:", dst);
  if (failure.empty() && ::futimens(out, times) != 0)
    failure = errno_text("kann nicht ändern:", dst);
  if (failure.empty() && ::fsync(out) != 0) failure = errno_text("kann nicht schreiben:", dst);
  ::close(in);
  if (::close(out) != 0 && failure.empty()) failure = errno_text("kann nicht schreiben:", dst);
  if (!failure.empty()) throw std::runtime_error(failure);
}

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);  // a link is removed, never what it points to
}

std::string random_suffix() {
  static std::mutex mu;
  static std::mt19937_64 rng(std::random_device{}());
  std::lock_guard<std::mutex> lock(mu);
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

// Swaps `a` and `b` in one step where the file system can; answers false when it
// cannot (then nothing happened).
bool exchange(const fs::path& a, const fs::path& b) {
#ifdef SYS_renameat2
  return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(),
                   2 /* RENAME_EXCHANGE */) == 0;
#else
  errno = EINVAL;
  return false;
#endif
}

struct Swap {
  fs::path dest;
  fs::path staged;  // after an exchange: holds the old item
  fs::path old;     // after two renames: holds the old item; empty otherwise
  bool exchanged = false;
  bool had_old = false;
};

}  // namespace

void install_copy_attempt(const fs::path& source_exe, const fs::path& target) {
  if (!running_instances(target).empty()) throw std::runtime_error("Programm läuft noch");
  const fs::path source_dir = source_exe.parent_path();
  const fs::path target_dir = target.parent_path();
  struct Item {
    fs::path src, dest, staged;
  };
  std::vector<Item> items;
  const std::string tag = random_suffix();
  for (const std::string& name : install_item_names()) {
    fs::path src = name == "karvelt" ? source_exe : source_dir / name;
    if (!exists_no_follow(src)) {
      if (name == "karvelt") throw std::runtime_error("Quelle fehlt: " + src.string());
      continue;  // an optional item the new version does not bring; the old one stays
    }
    fs::path dest = name == "karvelt" ? target : target_dir / name;
    items.push_back(
        {src, dest, target_dir / ("." + dest.filename().string() + ".karvelt-new-" + tag)});
  }
  // Stage: every item beside its target, complete, before anything is swapped.
  try {
    for (const Item& it : items) copy_item(it.src, it.staged);
  } catch (...) {
    for (const Item& it : items) remove_quietly(it.staged);
    throw;
  }
  // Swap, the executable last (it is the last item).
  std::vector<Swap> done;
  try {
    for (const Item& it : items) {
      Swap s{it.dest, it.staged, {}, false, exists_no_follow(it.dest)};
      if (s.had_old && exchange(it.staged, it.dest)) {
        s.exchanged = true;
      } else {
        if (s.had_old) {
          s.old = target_dir / ("." + it.dest.filename().string() + ".karvelt-old-" + tag);
          if (::rename(it.dest.c_str(), s.old.c_str()) != 0)
            throw std::runtime_error(errno_text("kann nicht umbenennen:", it.dest));
        }
        if (::rename(it.staged.c_str(), it.dest.c_str()) != 0) {
          int e = errno;
          if (s.had_old) ::rename(s.old.c_str(), it.dest.c_str());
          errno = e;
          throw std::runtime_error(errno_text("kann nicht umbenennen:", it.staged));
        }
      }
      done.push_back(s);
    }
  } catch (...) {
    // Undo this attempt's renames, newest first, then drop the staged copies.
    for (auto s = done.rbegin(); s != done.rend(); ++s) {
      if (s->exchanged) {
        exchange(s->staged, s->dest);
      } else if (s->had_old) {
        ::rename(s->dest.c_str(), s->staged.c_str());
        ::rename(s->old.c_str(), s->dest.c_str());
      } else {
        ::rename(s->dest.c_str(), s->staged.c_str());
      }
    }
    for (const Item& it : items) remove_quietly(it.staged);
    throw;
  }
  // Success: the old items go.
  for (const Swap& s : done) {
    if (s.exchanged)
      remove_quietly(s.staged);
    else if (s.had_old)
      remove_quietly(s.old);
  }
}

// ---------------------------------------------------------------- the mode

namespace {

struct CopyResult {
  std::mutex mu;
  std::condition_variable cv;
  std::string error;  // written before `done`
  std::atomic<bool> done{false};
  bool finished = false;  // the copy thread has ended (under mu)
};

void copy_thread(const InstallOptions& o, const std::shared_ptr<CopyResult>& result) {
  std::this_thread::sleep_for(o.timing.initial_wait);
  bool ok = false;
  const std::vector<std::string> names = target_names(o.target);
  for (int i = 0; i < o.timing.attempts; ++i) {
    try {
      install_copy_attempt(o.source_exe, o.target);
      log_line("Erfolgreich kopiert!");
      ok = true;
      break;
    } catch (const std::exception& e) {
      log_line(std::string("Zugriff verweigert (") + e.what() + "). Warte... (" +
               std::to_string(i) + "/" + std::to_string(o.timing.attempts) + ")");
      // The force-stop reaches exactly the instances of the target.
      int sig = i < o.timing.term_attempts ? SIGTERM : SIGKILL;
      for (pid_t pid : running_instances(o.target)) signal_instance(pid, sig, names);
      std::this_thread::sleep_for(o.timing.retry_wait);
    }
  }
  {
    std::lock_guard<std::mutex> lock(result->mu);
    if (!ok) result->error = kInstallFailedError;
    result->done.store(true, std::memory_order_release);
    result->finished = true;
  }
  result->cv.notify_all();
}

}  // namespace

int run_installation(const InstallOptions& o) {
  log_line("--- INSTALLATIONS MODUS ---");
  log_line("Ziel: " + o.target.string());
  auto result = std::make_shared<CopyResult>();
  // The thread holds its own copy of the options: it may outlive a short wait.
  auto opts = std::make_shared<InstallOptions>(o);
  std::thread([opts, result] { copy_thread(*opts, result); }).detach();

  std::shared_ptr<ToolWindow> window =
      o.toolkit ? o.toolkit->open_window(install_status_window_spec()) : nullptr;
  if (window) {
    std::chrono::milliseconds poll = o.timing.poll;
    std::thread([window, result, poll] {
      while (!window->closed()) {
        std::this_thread::sleep_for(poll);
        if (result->done.load(std::memory_order_acquire)) {
          window->close_after(std::chrono::milliseconds(0));
          return;
        }
      }
    }).detach();
    window->wait_closed();
  } else {
    log_line("Statusfenster konnte nicht angezeigt werden: keine Anzeige");
  }
  {
    // The target must never start while a copy runs. After the window closed on
    // `done` the thread has already finished; without the window (or if something
    // closed it early) nothing has waited yet, so this wait has no limit.
    std::unique_lock<std::mutex> lock(result->mu);
    result->cv.wait(lock, [&] { return result->finished; });
  }
  std::string error;
  {
    std::lock_guard<std::mutex> lock(result->mu);
    error = result->error;
  }
  if (!error.empty()) {
    log_line(error);
    std::string why;
    if (!o.toolkit ||
        !o.toolkit->show_error_box(MessageBoxSpec{kErrorBoxTitle, install_error_message()}, &why))
      log_line("Fehlerfenster konnte nicht angezeigt werden: " +
               (o.toolkit ? why : std::string("keine Anzeige")));
    if (o.start_target) o.start_target(o.target);
    return 1;
  }
  log_line("Starte Haupt-App...");
  if (o.start_target) o.start_target(o.target);
  return 0;
}

}  // namespace karvelt
