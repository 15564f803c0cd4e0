// The accepting socket of the server (net/server.h). Each accepted connection gets a
// strand and an HTTP session of its own; beyond the connection cap it gets a short
// 503 and is closed at once. Accept errors (the process out of file descriptors,
// say) back off from 10 ms to 1 s instead of spinning on the error.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "net/core.h"

namespace karvelt::net {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Binds and listens; throws boost::system::system_error on failure.
  Listener(std::shared_ptr<detail::Core> core, const boost::asio::ip::tcp::endpoint& endpoint);

  unsigned short port() const { return port_; }
  void start();
  void stop();  // from any thread

 private:
  void accept();
  void on_accept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);
  static void refuse(boost::asio::ip::tcp::socket& socket);

  std::shared_ptr<detail::Core> core_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer backoff_;
  std::chrono::milliseconds delay_{0};
  unsigned short port_ = 0;
};

}  // namespace karvelt::net
