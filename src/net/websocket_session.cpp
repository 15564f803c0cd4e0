#include "net/websocket_session.h"

#include <boost/beast/core/buffers_to_string.hpp>

#include "common/log.h"

namespace karvelt::net {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;

WebSocketSession::WebSocketSession(std::shared_ptr<detail::Core> core, beast::tcp_stream stream,
                                   WebSocketHandlers handlers, Request upgrade)
    : core_(std::move(core)),
      strand_(stream.get_executor()),
      ws_(std::move(stream)),
      handlers_(std::move(handlers)),
      upgrade_(std::move(upgrade)) {}

void WebSocketSession::start() {
  // The WebSocket's own time-outs replace the TCP stream's.
  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "Karvelt"); }));
  ws_.read_message_max(handlers_.message_limit);
  ws_.text(true);
  ws_.async_accept(upgrade_,
                   [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
}

void WebSocketSession::on_accept(beast::error_code ec) {
  upgrade_ = {};
  if (ec) return end();
  accepted_ = true;
  read();
  if (!out_.empty() && !writing_)
    write_next();
  else if (finishing_)
    finish();
}

void WebSocketSession::read() {
  if (ended_ || reading_ || finishing_ || closing_) return;
  if (out_.size() >= core_->options.max_queued_messages / 2) return;  // resumed by on_write
  reading_ = true;
  ws_.async_read(
      in_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
}

void WebSocketSession::on_read(beast::error_code ec) {
  reading_ = false;
  if (ec) return end();
  std::string message = beast::buffers_to_string(in_.data());
  in_.consume(in_.size());
  auto& handler =
      !ws_.got_text() && handlers_.on_binary ? handlers_.on_binary : handlers_.on_message;
  if (handler) {
    try {
      handler(std::move(message), Channel(core_, weak_from_this()));
    } catch (const std::exception& e) {
      log_line(std::string("[HTTP] socket message handler failed: ") + e.what());
    }
  }
  read();
}

void WebSocketSession::push(std::string message, bool binary) {
  if (ended_ || finishing_ || closing_) return;
  if (out_.size() >= core_->options.max_queued_messages) {
    // The peer does not read what it asked for.
    return shut();
  }
  out_.emplace_back(std::move(message), binary);
  if (accepted_ && !writing_) write_next();
}

void WebSocketSession::write_next() {
  writing_ = true;
  ws_.binary(out_.front().second);
  ws_.async_write(
      asio::buffer(out_.front().first),
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
}

void WebSocketSession::on_write(beast::error_code ec) {
  writing_ = false;
  if (ec) return end();
  out_.pop_front();
  if (!out_.empty()) return write_next();
  if (finishing_) return finish();
  read();
}

void WebSocketSession::finish() {
  if (ended_) return;
  finishing_ = true;
  if (!accepted_ || writing_ || closing_ || !out_.empty())
    return;  // on_accept / on_write come back here
  closing_ = true;
  ws_.async_close(websocket::close_code::normal,
                  [self = shared_from_this()](beast::error_code) { self->end(); });
}

void WebSocketSession::shut() {
  if (ended_) return;
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
  end();
}

void WebSocketSession::end() {
  if (ended_) return;
  ended_ = true;
  gone.store(true);
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
  if (handlers_.on_close) {
    try {
      handlers_.on_close();
    } catch (const std::exception& e) {
      log_line(std::string("[HTTP] socket close handler failed: ") + e.what());
    }
  }
  core_->forget(this);
}

}  // namespace karvelt::net
