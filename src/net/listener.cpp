/*
 * Runs a loop on strand_ in which accept asks for one connection and on_accept deals with the
 * outcome, then asks again, so one accept is pending at a time. A new connection becomes a tracked
 * HttpSession or is refused on the spot. The constructor already listens, but nothing is taken
 * before start. stop closes the acceptor, and both loop steps test for that, so the loop and its
 * self references end there.
 */
#include "net/listener.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>

#include "common/log.h"
#include "net/http_session.h"

namespace karvelt::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

Listener::Listener(std::shared_ptr<detail::Core> core, const tcp::endpoint& endpoint)
    : core_(std::move(core)), strand_(asio::make_strand(core_->ioc)), acceptor_(strand_), backoff_(strand_) {
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  // Read back from the socket, so an endpoint with port 0 yields the port the system chose.
  port_ = acceptor_.local_endpoint().port();
}

void Listener::start() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->accept(); });
}

void Listener::stop() {
  asio::post(strand_, [self = shared_from_this()] {
    beast::error_code ignored;
    self->acceptor_.close(ignored);
    self->backoff_.cancel();
  });
}

void Listener::accept() {
  if (!acceptor_.is_open()) return;
  acceptor_.async_accept(asio::make_strand(core_->ioc),
                         [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                           self->on_accept(ec, std::move(socket));
                         });
}

void Listener::on_accept(beast::error_code ec, tcp::socket socket) {
  if (!acceptor_.is_open() || ec == asio::error::operation_aborted) return;
  if (ec) {
    if (ec == asio::error::connection_aborted) return accept();
    // Out of descriptors or memory: the error repeats until a connection closes, so
    // wait instead of asking again at once.
    if (delay_.count() == 0) log_line("[HTTP] accept failed (" + ec.message() + "); backing off");
    // Doubles from a floor of 10: 0 gives 10, then 20, 40 and so on to 640, then 1000 rather than
    // 1280. The next success sets it back to 0, which also lets the next failure be logged.
    delay_ = std::min<std::chrono::milliseconds>(std::max<std::chrono::milliseconds>(delay_ * 2, std::chrono::milliseconds(10)),
                                                 std::chrono::milliseconds(1000));
    backoff_.expires_after(delay_);
    backoff_.async_wait([self = shared_from_this()](beast::error_code wait_ec) {
      if (!wait_ec) self->accept();
    });
    return;
  }
  delay_ = std::chrono::milliseconds(0);
  if (core_->count() >= core_->max_connections || core_->stopping()) {
    refuse(socket);
  } else {
    auto session = std::make_shared<HttpSession>(core_, std::move(socket));
    if (core_->track(session)) session->start();
    else session->shut();  // stopping meanwhile
  }
  accept();
}

void Listener::refuse(tcp::socket& socket) {
  // Content-Length has to match the body by hand: 10 bytes up to the message, 20 of message, 2 to
  // close it, 32 in all.
  static const char kBusy[] =
      "HTTP/1.1 503 Service Unavailable\r\nServer: Karvelt\r\nContent-Type: application/json\r\n"
      "Content-Length: 32\r\nRetry-After: 1\r\nConnection: close\r\n\r\n"
      "{\"error\":\"too many connections\"}";
  beast::error_code ignored;
  // Never wait for this peer: one try, then close.
  socket.non_blocking(true, ignored);
  socket.write_some(asio::buffer(kBusy, sizeof kBusy - 1), ignored);
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace karvelt::net
