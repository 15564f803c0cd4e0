/*
 * Works out the program's directories from the executable's location and a few environment
 * variables. detect() first decides between an installed layout and a source tree, and the
 * resource, library and credentials paths follow from that choice.
 */
#include "config/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace karvelt {
namespace fs = std::filesystem;

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path();
  return exe.parent_path();
}

fs::path home_dir() {
  std::string home = env_or_empty("HOME");
  if (!home.empty()) return home;
  // getpwuid() returns null when the user has no entry; the working directory is then the last
  // resort.
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::current_path();
}

Paths Paths::detect() {
  Paths p;
  fs::path exe_dir = executable_dir();
  std::error_code ec;
  p.installed = fs::is_directory(exe_dir / "web_creator", ec);
  // Without web_creator/ beside the executable, the source directory fixed at build time serves as
  // the root.
  fs::path top = p.installed ? exe_dir : fs::path(KARVELT_SOURCE_DIR);
  p.resource_root = top;
  std::string lib = env_or_empty("KARVELT_LIBRARY_DIR");
  p.library_root = lib.empty() ? top / "library" : fs::path(lib);
  std::string appdata = env_or_empty("APPDATA");
  // With APPDATA unset and the home folder /home/u, this gives /home/u/Karvelt.
  p.user_data_dir = (appdata.empty() ? home_dir() : fs::path(appdata)) / "Karvelt";
  p.settings_path = p.user_data_dir / "settings.json";
  p.credentials_path =
      p.installed ? p.user_data_dir / "karvelt_config.json" : top / "karvelt_config.json";
  p.webview_data_dir = p.user_data_dir / "webview_data";
  return p;
}

// The argument must not start with "/": joining an absolute path would discard resource_root.
fs::path Paths::get_path(const std::string& relative_path) const {
  return resource_root / fs::path(relative_path);
}

fs::path Paths::get_library_path(const std::string& subfolder) const {
  return subfolder.empty() ? library_root : library_root / subfolder;
}

}  // namespace karvelt
