// HeadlessHost: the Host without a display. Windows are records (title, page,
// bridge object, every script evaluated in them); the bridge is served over HTTP on
// 127.0.0.1; dialogs answer from a queue. It also serves the pages, so a browser can
// run the whole front end against it: scripts evaluated in a window reach pages
// that listen on GET /events/<window> (server-sent events).
//
// Contract (docs/architecture.md): POST /bridge/<window>/<op> with X-Karvelt-Token and a JSON
// array body; 200 result, 422 {"error"} for a bad call, 404 unknown window or
// operation, 401 without the token, 403 for a foreign Host header. With test hooks:
// /test/windows, /test/windows/<id>/close, /test/dialogs. GET /bridge/<window> with
// a WebSocket upgrade carries the same calls over one socket for browser pages.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host.h"

namespace karvelt {

struct HeadlessOptions {
  unsigned short port = 0;  // 0: chosen by the system
  bool test_hooks = false;
  std::filesystem::path resource_root;
};

class HeadlessHost : public Host {
 public:
  explicit HeadlessHost(HeadlessOptions options);
  ~HeadlessHost() override;

  void create_window(WindowSpec spec) override;
  EvalResult evaluate_script(const WindowId& id, const std::string& script) override;
  bool close_window(const WindowId& id) override;
  std::vector<WindowId> open_windows() override;
  std::optional<std::vector<std::string>> show_dialog(const DialogSpec& spec) override;
  int run(std::function<void()> on_init) override;
  void quit() override;

  // Binds the listening socket and prints the KARVELT_BRIDGE line. Called by run();
  // exposed for tests that drive the host in-process.
  void start_serving();
  unsigned short port() const { return port_; }
  const std::string& token() const { return token_; }

  // A test hook added by the shell: POST /test/<name> (only with test hooks, token
  // checked as for every request) hands its body over and answers the status and
  // JSON body the hook returns. The hook runs on the request's connection thread.
  using TestHook = std::function<std::pair<int, std::string>(const std::string& body)>;
  void add_test_hook(const std::string& name, TestHook hook);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
  std::string token_;
};

}  // namespace karvelt
