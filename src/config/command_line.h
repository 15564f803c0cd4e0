// The program's command line, read once at start.
#pragma once

#include <string>
#include <vector>

namespace karvelt {

struct CommandLine {
  bool headless = false;
  unsigned short port = 0;
  bool test_hooks = false;
  bool automation = false;            // GUI only: allow WebKitWebDriver to drive the window
  bool download_model = false;        // "--download-model": the model download window, then exit
  bool lobby_server = false;          // "--lobby-server": the player lobby alone
  bool socketio_conformance = false;  // "--socketio-conformance": the protocol test server
  bool install = false;               // "--install <path>" as the first arguments
  std::string install_target;
  std::string error;  // non-empty: the command line could not be read
};

CommandLine parse_command_line(const std::vector<std::string>& args);

}  // namespace karvelt
