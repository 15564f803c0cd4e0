// What a route handler sees: the request, an Exchange to answer it with (from any
// thread, later if need be), and the Channel of a connection that has become a
// WebSocket or a server-sent event stream. The route table maps (method, path
// prefix) to handlers and carries the one check every request's head passes before
// its route runs and before any byte of its body is read.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/url.h"

namespace karvelt::net {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using RequestHead = http::request_header<>;
using Response = http::response<http::string_body>;
// Bytes held elsewhere (a cache's answer), sent as a body without being copied.
using SharedBytes = std::shared_ptr<const std::string>;

namespace detail {
class Core;
class ExchangeState;
class MessageSink;
}  // namespace detail

// A response to `req` (HTTP version, keep-alive) with the body and its type, and
// `Cache-Control: no-store`.
Response make_response(const RequestHead& req, http::status status, std::string body = {},
                       std::string_view content_type = "application/json");

// {"error": message} with the status.
Response error_response(const RequestHead& req, http::status status, std::string_view message);

// The sending side of a live WebSocket or event stream. Copies share the connection;
// every method may be called from any thread. Once the connection has gone, sends
// are dropped.
class Channel {
 public:
  Channel() = default;

  // Queues one message (a WebSocket text frame, or one formatted event of an event
  // stream). A peer that lets its queue grow past the connection's limit is closed.
  // Answers false when the connection is already gone.
  bool send(std::string message) const;
  // The same as a binary frame (WebSocket only; an event stream drops it).
  bool send_binary(std::string message) const;

  // Closes after what is queued has gone out.
  void close() const;

  bool open() const;

  // Made by the server.
  Channel(std::shared_ptr<detail::Core> core, std::weak_ptr<detail::MessageSink> sink)
      : core_(std::move(core)), sink_(std::move(sink)) {}

 private:
  std::shared_ptr<detail::Core> core_;
  std::weak_ptr<detail::MessageSink> sink_;
};

struct WebSocketHandlers {
  // Each message, on the connection's thread, one at a time: must return quickly
  // and hand longer work elsewhere (answering later through the channel).
  std::function<void(std::string message, const Channel& channel)> on_message;
  // Binary messages, when set; otherwise they go to on_message as well.
  std::function<void(std::string message, const Channel& channel)> on_binary;
  // Once, when the socket has gone (closed by either side or by the server).
  std::function<void()> on_close;
  // A longer message closes the socket (close code "too big").
  std::uint64_t message_limit = 1u << 20;
};

// One request and the means to answer it. Copies share the request; the first
// respond() counts and later ones are ignored. An exchange dropped unanswered is
// answered 500, so a connection never waits for nothing.
class Exchange {
 public:
  const Request& request() const;
  // Moves the body out of the request (it is then empty), so a large body is not
  // copied on its way to where it is used. From the route handler only.
  std::string take_body() const;
  Target target() const;  // the raw path and query of the request target
  const boost::asio::ip::tcp::endpoint& remote() const;

  // From any thread.
  void respond(Response response) const;
  // The same with `body` as the answer's body (the head's own body is not sent);
  // the bytes are kept alive until they have gone out.
  void respond(Response head, SharedBytes body) const;

  // Only from within the route handler (the connection's own thread) and instead of
  // respond(): completes the WebSocket handshake and serves the socket. The channel
  // sends to the page; messages arrive at handlers.on_message.
  Channel accept_websocket(WebSocketHandlers handlers) const;

  // Only from within the route handler and instead of respond(): answers 200 with
  // `Content-Type: text/event-stream` and keeps the connection as an event stream.
  // Messages sent must be whole events (see format_event).
  Channel open_event_stream() const;

  // Made by the server.
  explicit Exchange(std::shared_ptr<detail::ExchangeState> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<detail::ExchangeState> state_;
};

// One server-sent event: `id:` and `event:` lines when given, then `data:` lines
// (one per line of `data`) and the blank line that ends the event.
std::string format_event(std::string_view data, std::string_view id = {},
                         std::string_view event = {});

// Runs on the connection's thread: answer at once, or hand the exchange to another
// thread that answers later.
using Handler = std::function<void(Exchange)>;

struct Route {
  http::verb method = http::verb::get;  // GET routes also answer HEAD
  // Ends in '/': this path and everything below it. Otherwise the exact path.
  std::string prefix;
  Handler handler;
  // Bytes of body the route accepts. A longer announced body is answered 413 before
  // it is read; a chunked body that grows past it likewise ends with 413.
  std::uint64_t body_limit = 0;
  bool websocket = false;  // matches WebSocket upgrade requests only
};

// Looks at a request's head before its route runs or its body is read. nullopt lets
// it through; a response answers it instead (and the connection closes when a body
// was announced, since it stays unread). `route` is nullptr when none matched.
using Admission =
    std::function<std::optional<Response>(const RequestHead& head, const Route* route)>;

class Routes {
 public:
  Routes& add(http::verb method, std::string prefix, Handler handler, std::uint64_t body_limit = 0);
  Routes& add_websocket(std::string prefix, Handler handler);
  Routes& admit(Admission admission);

  // The route with the longest matching prefix. When none matches the method but one
  // matches the path, *other_method is set (405 rather than 404).
  const Route* match(const RequestHead& head, bool* other_method) const;
  const Admission& admission() const { return admission_; }

 private:
  std::vector<Route> routes_;
  Admission admission_;
};

}  // namespace karvelt::net
