// HeadlessHost: the Host without a display. Windows are records (title, page,
// bridge object, the scripts evaluated in them); the bridge and the pages are served
// over HTTP on 127.0.0.1 by the network core (net/server.h); dialogs answer from a
// queue. A browser can run the whole front end against it: scripts evaluated in a
// window reach pages that listen on GET /events/<window> (server-sent events).
//
// Contract (docs/architecture.md, "Headless bridge"). Every request's head is
// checked before its body is read: the Host header must name this host (403), the
// token must come as X-Karvelt-Token, the karvelt_token cookie or (GET) ?token=
// (401), and a state-changing request (any but GET and HEAD, and every WebSocket
// upgrade) must carry no foreign Origin and a Sec-Fetch-Site of same-origin or none
// when it carries one (403). Bridge bodies beyond 64 MiB get 413 unread. Bridge
// calls run on the bounded executor (bridge/call_executor.h): 503 when it is full.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/call_executor.h"
#include "net/routes.h"
#include "platform/host.h"

namespace karvelt {

struct HeadlessOptions {
  unsigned short port = 0;  // 0: chosen by the system
  std::filesystem::path resource_root;
  // I/O threads; all but one may also run small quick calls that arrive on them (no
  // hand-over to a worker and back), so one always serves the network.
  unsigned server_threads = 2;
  CallExecutorOptions calls;
  // Scripts a window keeps for pages that resume their event stream; a page that
  // resumes from before the oldest kept one is told to reload.
  std::size_t replay_scripts = 300;
  std::uint64_t bridge_body_limit = 64ull << 20;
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

  // A route of the application (the test hooks, say), checked like every request.
  // The handler runs on the executor's quick lane. REQUIRES: before start_serving().
  using RouteHandler = std::function<net::Response(const net::Request&)>;
  void add_route(net::http::verb method, std::string prefix, RouteHandler handler,
                 std::uint64_t body_limit = 1u << 20);

  // Binds the listening socket and prints the KARVELT_BRIDGE line. Called by run();
  // exposed for tests that drive the host in-process. Throws std::runtime_error when
  // it cannot listen.
  void start_serving();
  unsigned short port() const { return port_.load(); }
  const std::string& token() const { return token_; }
  // Threads of the host's pools (server and bridge executor).
  unsigned thread_count() const;

  // What the test hooks show and set.
  struct WindowInfo {
    WindowId id;
    std::string title;
    std::string page;
    std::vector<std::string> scripts;  // the kept ones, oldest first
  };
  std::vector<WindowInfo> window_infos();
  void queue_dialog_answers(const json& answers);  // each a path, a list of paths, or null
  json dialogs_shown();
  void set_eval_delay(std::chrono::milliseconds delay);  // each evaluation waits this long

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
  // Read by the server's threads (the Host check); known once the socket is bound.
  std::atomic<unsigned short> port_{0};
  std::string token_;
};

}  // namespace karvelt
