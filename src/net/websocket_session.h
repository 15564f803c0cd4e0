// One WebSocket connection of the server (net/server.h), taken over from the HTTP
// session that read its upgrade request.
//
// Beast's suggested server time-outs apply (handshake, idle time with pings). Each
// message read goes to the route's on_message on this connection's strand; what the
// route sends back queues here and goes out one frame at a time. Reading pauses
// while half of the queue limit is waiting to be written, and a peer that lets the
// whole limit pile up is closed: a client that sends without reading cannot make
// the queue grow without bound.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <memory>
#include <string>

#include "net/core.h"

namespace karvelt::net {

class WebSocketSession final : public detail::Connection,
                               public detail::MessageSink,
                               public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(std::shared_ptr<detail::Core> core, boost::beast::tcp_stream stream,
                   WebSocketHandlers handlers, Request upgrade);

  // Completes the handshake, then reads messages. On the strand.
  void start();

  void shut() override;
  boost::asio::any_io_executor executor() override { return strand_; }
  void queue(std::string message) override { push(std::move(message), false); }
  void queue_binary(std::string message) override { push(std::move(message), true); }
  void finish() override;
  boost::asio::any_io_executor sink_executor() override { return strand_; }

 private:
  void on_accept(boost::beast::error_code ec);
  void read();
  void on_read(boost::beast::error_code ec);
  void push(std::string message, bool binary);
  void write_next();
  void on_write(boost::beast::error_code ec);
  void end();

  std::shared_ptr<detail::Core> core_;
  boost::asio::any_io_executor strand_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  WebSocketHandlers handlers_;
  Request upgrade_;
  boost::beast::flat_buffer in_;
  std::deque<std::pair<std::string, bool>> out_;  // message, binary
  bool accepted_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool finishing_ = false;
  bool closing_ = false;
  bool ended_ = false;
};

}  // namespace karvelt::net
