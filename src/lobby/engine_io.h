// An Engine.IO 4 server on the network core (net/server.h): long polling and
// WebSocket, the upgrade from one to the other, the heartbeat and the limits.
//
// Each session's state sits behind its own mutex; what it sends goes out through the
// core's WebSocket channel (the core's strand and write queue) or waits in the
// session's polling queue for the next GET. Heartbeat timers run on one timer thread
// of the server, each a precise deadline of its own. Handlers are called without the
// session's state lock held, on a core thread or the timer thread; per session they
// are called one at a time and in the order the packets came.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/routes.h"

namespace karvelt::lobby {

struct EngineOptions {
  std::string path = "/socket.io/";
  std::chrono::milliseconds ping_interval{25000};
  std::chrono::milliseconds ping_timeout{20000};
  std::size_t max_payload = 1000000;
  std::size_t max_sessions = 200;  // a handshake beyond gets 503
};

class EngineServer;
struct EngineSessionState;

// One Engine.IO session. Copies of the shared_ptr may live anywhere; once closed,
// sends are dropped.
class EngineSession : public std::enable_shared_from_this<EngineSession> {
 public:
  EngineSession(std::string id, std::weak_ptr<EngineServer> server);
  ~EngineSession();
  const std::string& id() const { return id_; }
  // One message packet (text or binary).
  void send(std::string data, bool binary = false);
  // Several message packets that must stay together and in order.
  void send_all(const std::vector<std::pair<std::string, bool>>& messages);
  void close();
  bool closed() const;

 private:
  friend class EngineServer;
  // Ends the session from the timer thread: a sender may hold another session's
  // handler lock, so it must not wait for this one's.
  void close_later();
  bool closing() const;
  std::string id_;
  std::weak_ptr<EngineServer> server_;
  std::unique_ptr<EngineSessionState> st_;
  mutable std::mutex mu_;
  std::recursive_mutex handler_mu_;  // one handler call of this session at a time
};

struct EngineHandlers {
  std::function<void(const std::shared_ptr<EngineSession>&)> on_open;
  std::function<void(const std::shared_ptr<EngineSession>&, std::string data, bool binary)>
      on_message;
  std::function<void(const std::shared_ptr<EngineSession>&, const std::string& reason)> on_close;
};

class EngineServer : public std::enable_shared_from_this<EngineServer> {
 public:
  static std::shared_ptr<EngineServer> create(EngineOptions options, EngineHandlers handlers);
  ~EngineServer();

  // The GET, POST, OPTIONS and WebSocket routes at options.path.
  void add_routes(net::Routes& routes);

  std::size_t session_count() const;
  std::vector<std::shared_ptr<EngineSession>> sessions() const;
  // Runs `fn` on the timer thread after `delay` (unless the server has shut down).
  void after(std::chrono::milliseconds delay, std::function<void()> fn);
  // Closes every session and stops the timer thread.
  void shutdown();
  const EngineOptions& options() const { return options_; }

 private:
  friend class EngineSession;
  struct Timers;
  EngineServer(EngineOptions options, EngineHandlers handlers);
  // After the OPEN has gone out: the heartbeat starts, then the open handler runs.
  void opened(const std::shared_ptr<EngineSession>& s);
  void on_polling(const net::Exchange& ex);
  void on_post(const net::Exchange& ex);
  void on_websocket(const net::Exchange& ex);
  void handle_packet(const std::shared_ptr<EngineSession>& s, struct EioPacket packet,
                     bool from_websocket);
  // With the session's lock held: the held GET gets a noop after a short grace.
  void noop_after_grace_locked(const std::shared_ptr<EngineSession>& s);
  void schedule_ping(const std::shared_ptr<EngineSession>& s);
  void arm_timeout_locked(const std::shared_ptr<EngineSession>& s);
  void end_session(const std::shared_ptr<EngineSession>& s, const std::string& reason);
  std::shared_ptr<EngineSession> find(const std::string& sid) const;
  std::shared_ptr<EngineSession> open_session(const net::Exchange& ex, bool websocket,
                                              std::string* refusal);

  EngineOptions options_;
  EngineHandlers handlers_;
  std::unique_ptr<Timers> timers_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<EngineSession>> order_;  // sessions in handshake order
  std::atomic<std::size_t> closing_{0};  // of those, closed by their client, ending soon
};

}  // namespace karvelt::lobby
