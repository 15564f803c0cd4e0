// Internal to the network core: what the server, its listener and its sessions
// share. Not for use outside src/net/.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "net/routes.h"
#include "net/server.h"

namespace karvelt::net::detail {

// Every live socket: an HTTP session, a WebSocket session or an event stream.
class Connection {
 public:
  virtual ~Connection() = default;
  // Closes the socket at once. Runs on the connection's strand.
  virtual void shut() = 0;
  virtual boost::asio::any_io_executor executor() = 0;
};

// What a Channel sends to: a WebSocket session or an event stream.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // Both run on the connection's strand.
  virtual void queue(std::string message) = 0;
  virtual void queue_binary(std::string message) { (void)message; }  // WebSocket only
  virtual void finish() = 0;  // close once the queue has gone out
  virtual boost::asio::any_io_executor sink_executor() = 0;
  std::atomic<bool> gone{false};  // set once the connection has ended
};

class Core {
 public:
  Core(ServerOptions options, Routes routes)
      : options(std::move(options)), routes(std::move(routes)) {}

  boost::asio::io_context ioc;
  // Keeps the pool's threads in run() until the server stops.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  const ServerOptions options;
  const Routes routes;
  std::size_t max_connections = 0;  // options.max_connections within the file limit

  // Runs `fn(target)` on the target's strand unless the target has gone or the
  // server has stopped, always queued there (never run inline, also from the target's
  // own strand: a session may be in the middle of a handler that hands over to it,
  // and the lobby's Engine.IO sessions rely on that order). Every hand-over from a
  // thread outside the pool goes through here: once the pool is gone nothing may be
  // queued on the io_context, or it would hold its session past the server's end.
  // The target is locked under the gate, so it never outlives the io_context either.
  template <class T, class GetExecutor, class Fn>
  bool post_to(const std::weak_ptr<T>& target, GetExecutor get_executor, Fn&& fn) {
    std::lock_guard<std::mutex> lock(gate_mu_);
    if (!gate_open_) return false;
    std::shared_ptr<T> t = target.lock();
    if (!t) return false;
    auto ex = get_executor(*t);
    boost::asio::post(ex, [t, fn = std::forward<Fn>(fn)]() mutable { fn(*t); });
    return true;
  }

  void close_gate() {
    std::lock_guard<std::mutex> lock(gate_mu_);
    gate_open_ = false;
  }

  // Registers a new connection; false when the cap is reached or the server stops.
  bool track(std::shared_ptr<Connection> c) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || live_.size() >= max_connections) return false;
    Connection* key = c.get();
    live_.emplace(key, std::move(c));
    return true;
  }
  // The same connection continues as another kind (HTTP to WebSocket, say). Answers
  // false when the server is stopping: the caller then shuts the new one itself.
  bool replace(Connection* old, std::shared_ptr<Connection> now) {
    std::shared_ptr<Connection> drop;
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = live_.find(old); it != live_.end()) {
      drop = std::move(it->second);
      live_.erase(it);
    }
    Connection* key = now.get();
    live_.emplace(key, std::move(now));
    return !stopping_;
  }
  void forget(Connection* c) {
    std::shared_ptr<Connection> drop;  // released outside the lock
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto it = live_.find(c); it != live_.end()) {
        drop = std::move(it->second);
        live_.erase(it);
      }
      if (live_.empty()) cv_.notify_all();
    }
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return live_.size();
  }
  // Asks every connection to close; answers at once.
  void shut_all() {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (auto& [key, c] : live_) boost::asio::post(c->executor(), [c = c] { c->shut(); });
  }
  // Waits until every connection has gone or `limit` has passed; false on the latter.
  template <class Duration>
  bool wait_all_gone(Duration limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return live_.empty(); });
  }
  void drop_all() {
    std::unordered_map<Connection*, std::shared_ptr<Connection>> drop;
    std::lock_guard<std::mutex> lock(mu_);
    drop.swap(live_);
  }
  bool stopping() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stopping_;
  }

  // Body bytes in flight (ServerOptions::body_bytes_in_flight).
  bool reserve_body(std::uint64_t n) {
    std::uint64_t cur = body_bytes_.load();
    do {
      if (n > options.body_bytes_in_flight || cur > options.body_bytes_in_flight - n) return false;
    } while (!body_bytes_.compare_exchange_weak(cur, cur + n));
    return true;
  }
  void release_body(std::uint64_t n) { body_bytes_.fetch_sub(n); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> live_;
  bool stopping_ = false;
  std::mutex gate_mu_;
  bool gate_open_ = true;
  std::atomic<std::uint64_t> body_bytes_{0};
};

class HttpSessionBase;

// The shared state behind every copy of an Exchange.
class ExchangeState {
 public:
  ExchangeState(std::shared_ptr<Core> core, std::weak_ptr<HttpSessionBase> session,
                std::uint64_t seq, Request request, boost::asio::ip::tcp::endpoint remote,
                std::uint64_t reserved)
      : core(std::move(core)),
        session(std::move(session)),
        seq(seq),
        request(std::move(request)),
        remote(std::move(remote)),
        reserved(reserved) {}
  ~ExchangeState();

  void respond(Response res, SharedBytes shared = nullptr);

  std::shared_ptr<Core> core;
  std::weak_ptr<HttpSessionBase> session;
  const std::uint64_t seq;  // which request of the session this is
  Request request;
  boost::asio::ip::tcp::endpoint remote;
  std::uint64_t reserved;  // body bytes held against the server's limit
  std::atomic<bool> answered{false};
};

// What ExchangeState needs of the HTTP session (net/http_session.h).
class HttpSessionBase {
 public:
  virtual ~HttpSessionBase() = default;
  // On the strand; `shared`, when set, is the body (the response's own is empty).
  virtual void deliver(std::uint64_t seq, Response res, SharedBytes shared) = 0;
  virtual boost::asio::any_io_executor session_executor() = 0;
  virtual Channel upgrade(ExchangeState& state, WebSocketHandlers handlers) = 0;
  virtual Channel stream_events(ExchangeState& state) = 0;
};

}  // namespace karvelt::net::detail
