// Starts a stand-in from tests/fakes (built beside the unit tests) on a free loopback
// port for the length of a test, and speaks its test protocol.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json_io.h"
#include "config/paths.h"
#include "platform/http_client.h"

extern char** environ;

namespace karvelt::testing_support {

class FakeServer {
 public:
  explicit FakeServer(const std::string& name, std::vector<std::string> args = {}) {
    std::string exe = (executable_dir() / name).string();
    std::vector<std::string> argv{exe, "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, cargv.data(), environ) != 0)
      throw std::runtime_error("cannot start " + exe);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fds[0]);
    if (line.rfind("FAKE_LISTENING ", 0) != 0)
      throw std::runtime_error(name + " did not start: " + line);
    url = "http://127.0.0.1:" + line.substr(15);
  }
  ~FakeServer() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Every recorded request with its body parsed as JSON (null when it is none).
  json requests() const {
    json list = parse_json(call("GET", "/__requests", "").body);
    for (auto& r : list) {
      json body = json::parse(r["body"].get<std::string>(), nullptr, false);
      r["json"] = body.is_discarded() ? json(nullptr) : body;
    }
    return list;
  }
  // The recorded requests to one path.
  json requests_to(const std::string& path) const {
    json out = json::array();
    for (auto& r : requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }
  void script(const json& rules) const { call("POST", "/__script", rules.dump()); }
  void reset() const { call("POST", "/__reset", ""); }
  void set_models(const json& names) const { call("POST", "/__models", names.dump()); }

  std::string url;

 private:
  HttpResponse call(const std::string& method, const std::string& path,
                    const std::string& body) const {
    HttpRequest r;
    r.method = method;
    r.url = url + path;
    r.body = body;
    return http_request(r);
  }
  pid_t pid_ = 0;
};

}  // namespace karvelt::testing_support
