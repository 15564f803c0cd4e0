/*
 * Turns the argument list into a CommandLine without throwing: problems end up in `error`, which
 * the caller must check. Parsing goes on after a bad argument, so the last problem found is the
 * one reported.
 */
#include "config/command_line.h"

#include <stdexcept>

namespace karvelt {

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine cl;
  // Install mode counts only as the first argument; whatever follows the target is ignored.
  if (!args.empty() && args[0] == "--install") {
    cl.install = true;
    if (args.size() > 1) cl.install_target = args[1];
    return cl;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--headless") {
      cl.headless = true;
    } else if (a == "--lobby-server") {
      cl.lobby_server = true;
    } else if (a == "--socketio-conformance") {
      cl.socketio_conformance = true;
    } else if (a == "--test-hooks") {
      cl.test_hooks = true;
    } else if (a == "--download-model") {
      cl.download_model = true;
    } else if (a == "--automation") {
      // A trailing "--port" without a value fails this test and is reported as an unknown
      // argument.
      cl.automation = true;
    } else if (a == "--port" && i + 1 < args.size()) {
      try {
        // The index moves to the value here, so the catch block's args[i] names the value, not
        // "--port".
        int p = std::stoi(args[++i]);
        if (p < 0 || p > 65535) throw std::out_of_range("port");
        cl.port = static_cast<unsigned short>(p);
      } catch (...) {
        cl.error = "invalid port: " + args[i];
      }
    } else {
      cl.error = "unknown argument: " + a;
    }
  }
  return cl;
}

}  // namespace karvelt
