// One HTTP/1.1 connection of the server (net/server.h).
//
// Reads a request head within the header time-out, asks the route table's admission
// check and finds the route, then reads the body only when both let it through and
// it fits the route's limit and the server's in-flight budget; runs the handler and
// writes its answer; then waits for the next request's head within the idle time-out. One
// request at a time: the next head is read once the answer has gone out. A
// WebSocket upgrade or an event stream hands the socket on to a session of that
// kind.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "net/core.h"

namespace karvelt::net {

class HttpSession final : public detail::Connection,
                          public detail::HttpSessionBase,
                          public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<detail::Core> core, boost::asio::ip::tcp::socket socket);

  void start();

  void shut() override;
  boost::asio::any_io_executor executor() override { return strand_; }
  void deliver(std::uint64_t seq, Response res, SharedBytes shared) override;
  boost::asio::any_io_executor session_executor() override { return strand_; }
  Channel upgrade(detail::ExchangeState& state, WebSocketHandlers handlers) override;
  Channel stream_events(detail::ExchangeState& state) override;

 private:
  void wait_for_request();
  void on_head(boost::beast::error_code ec);
  void read_body();
  void on_body(boost::beast::error_code ec);
  void run_handler();
  // Answers the current request; `res` may come from the admission check, before
  // the body was read.
  void write(Response res, SharedBytes shared = nullptr);
  void on_write(boost::beast::error_code ec, bool keep_alive);
  // After an answer sent without reading an announced body: stop sending, read and
  // drop a bounded amount so the peer sees the answer rather than a reset, close.
  void drain_and_close();
  void close();

  std::shared_ptr<detail::Core> core_;
  boost::asio::any_io_executor strand_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  boost::asio::ip::tcp::endpoint remote_;
  std::optional<http::request_parser<http::string_body>> parser_;
  const Route* route_ = nullptr;
  std::uint64_t reserved_ = 0;  // body bytes held for the request being read
  std::uint64_t seq_ = 0;       // the request being served
  std::shared_ptr<Response> out_;
  // An answer whose body lives elsewhere: its head, a view of the bytes, the bytes.
  std::shared_ptr<http::response<http::span_body<const char>>> out_span_;
  SharedBytes out_bytes_;
  std::vector<char> drain_;
  std::size_t drained_ = 0;
  bool waiting_ = false;      // a handler has the request
  bool body_unread_ = false;  // an announced body stays unread: close after the answer
  bool head_request_ = false;
  bool first_ = true;
  bool closed_ = false;
  bool handed_over_ = false;
};

}  // namespace karvelt::net
