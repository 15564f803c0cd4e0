// The network core: an asynchronous HTTP/1.1 and WebSocket server on Boost.Beast.
//
// One io_context is run by a small, fixed pool of threads, however many clients
// there are. Each connection is a session object on a strand of its own (HTTP:
// net/http_session.h; WebSocket: net/websocket_session.h; server-sent events:
// net/event_stream.h) with a queue of what it still has to write. What a request
// does is decided by a route table (net/routes.h): method and path prefix to a
// handler. Nothing here blocks on a client:
//   - time-outs: the first head, the idle time to a later head of a kept-alive
//     connection, body, writes;
//     WebSocket handshake and idle time with pings;
//   - limits: header size, each route's body size (413 before the body is read),
//     body bytes held in flight over all connections (503), the number of
//     connections (beyond it a new one gets 503 and is closed at once);
//   - every request's head passes the routes' admission check before its body;
//   - accept errors (EMFILE and the like) back off instead of spinning.
// The server owns its sessions: stop() (and the destructor) closes every connection
// and joins the pool, so a server can be made and dropped with clients still
// connected. Handlers may answer after that; their answers are dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/routes.h"

namespace karvelt::net {

class Listener;

struct ServerOptions {
  std::string address = "127.0.0.1";
  unsigned short port = 0;  // 0: chosen by the system
  unsigned threads = 2;     // io_context threads
  // Open connections of every kind. Lowered to what the file limit allows.
  std::size_t max_connections = 4096;
  std::size_t header_limit = 16 * 1024;
  // Request bodies held at once over all connections; a request that would pass it
  // is answered 503 before its body is read.
  std::uint64_t body_bytes_in_flight = 256ull << 20;
  std::chrono::milliseconds header_timeout{10'000};   // from connect or first byte to a whole head
  std::chrono::milliseconds idle_timeout{30'000};     // between keep-alive requests
  std::chrono::milliseconds body_timeout{120'000};    // for a whole body
  std::chrono::milliseconds write_timeout{30'000};    // for each write to the peer
  std::chrono::milliseconds event_keepalive{15'000};  // comment line on a quiet event stream
  // A WebSocket or event stream whose peer lets this many messages pile up unsent is
  // closed; a WebSocket stops reading once half of it is queued.
  std::size_t max_queued_messages = 1024;
};

class Server {
 public:
  Server(ServerOptions options, Routes routes);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts the pool. Throws std::runtime_error when the address
  // cannot be bound or not a single thread can be started.
  void start();

  // Stops accepting, closes every connection, joins the pool. Idempotent.
  void stop();

  unsigned short port() const { return port_; }
  std::size_t connection_count() const;
  unsigned thread_count() const { return static_cast<unsigned>(threads_.size()); }
  std::size_t max_connections() const;

 private:
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<Listener> listener_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace karvelt::net
