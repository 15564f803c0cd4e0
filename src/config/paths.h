// Where the program finds its read-only resources, the user's library and its
// per-user files. The functions create nothing.
#pragma once

#include <filesystem>
#include <string>

namespace karvelt {

struct Paths {
  bool installed = false;                  // the executable's folder holds web_creator/
  std::filesystem::path resource_root;     // holds web_creator/ and templates/
  std::filesystem::path library_root;      // KARVELT_LIBRARY_DIR, else <root>/library
  std::filesystem::path user_data_dir;     // $APPDATA/Karvelt, else ~/Karvelt
  std::filesystem::path settings_path;     // settings.json in the user data folder
  std::filesystem::path credentials_path;  // karvelt_config.json (see detect())
  std::filesystem::path webview_data_dir;  // webview_data in the user data folder

  // Reads the environment and the running executable's location.
  static Paths detect();

  // The resource root joined with a "/"-separated relative path.
  std::filesystem::path get_path(const std::string& relative_path) const;
  // The library root, or the library root joined with `subfolder` when not empty.
  std::filesystem::path get_library_path(const std::string& subfolder = "") const;
};

// The folder of the running executable.
std::filesystem::path executable_dir();

// The user's home folder ($HOME, else the password database).
std::filesystem::path home_dir();

// An environment variable, or "" when unset.
std::string env_or_empty(const char* name);

}  // namespace karvelt
