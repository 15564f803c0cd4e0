/*
 * Holds an HTTP response open and sends queued text over it, one write at a time. start puts the
 * head in front of the queue and sets off three loops: writes that follow one another until out_
 * is empty, a pending read, and a keep-alive timer. The flags and out_ have no lock, so calls must
 * come in on strand_. A failed write or read, a full queue, finish and shut all lead to end, which
 * acts once.
 */
#include "net/event_stream.h"

#include <boost/asio/write.hpp>

namespace karvelt::net {
namespace beast = boost::beast;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

EventStream::EventStream(std::shared_ptr<detail::Core> core, beast::tcp_stream stream, unsigned http_version)
    : core_(std::move(core)),
      strand_(stream.get_executor()),
      stream_(std::move(stream)),
      keepalive_(strand_),
      version_(http_version) {}

void EventStream::start() {
  started_ = true;
  std::string head = version_ == 10 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
  head +=
      "Server: Karvelt\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n: connected\n\n";
  // Messages may already wait here from before start, and the head has to precede them.
  out_.push_front(std::move(head));
  write_next();
  watch_peer();
  arm_keepalive();
}

void EventStream::queue(std::string message) {
  if (ended_ || finishing_) return;
  if (out_.size() >= core_->options.max_queued_messages) return shut();  // the page does not read
  out_.push_back(std::move(message));
  if (started_ && !writing_) write_next();
}

void EventStream::write_next() {
  if (ended_ || out_.empty()) return;
  writing_ = true;
  wrote_since_tick_ = true;
  stream_.expires_after(core_->options.write_timeout);
  // The buffer points into the front string, so that string stays queued until the handler pops
  // it; push_back on a deque does not move it.
  asio::async_write(stream_, asio::buffer(out_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->writing_ = false;
    if (ec) return self->end();
    self->out_.pop_front();
    if (!self->out_.empty()) return self->write_next();
    if (self->finishing_) return self->end();
  });
}

void EventStream::watch_peer() {
  // A page sends nothing on an event stream; whatever comes (its end, mostly) ends it.
  // On the socket itself, so the stream's write time-out does not apply to this read.
  stream_.socket().async_read_some(asio::buffer(peer_byte_),
                                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                     if (ec) return self->end();
                                     self->watch_peer();
                                   });
}

void EventStream::arm_keepalive() {
  keepalive_.expires_after(core_->options.event_keepalive);
  keepalive_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->ended_) return;
    if (!self->wrote_since_tick_ && self->out_.empty()) self->queue(": keep-alive\n\n");
    // Cleared after queue, whose write sets the flag: otherwise a keep-alive would count as
    // traffic and a quiet stream would skip every second tick.
    self->wrote_since_tick_ = false;
    self->arm_keepalive();
  });
}

void EventStream::finish() {
  if (ended_) return;
  finishing_ = true;
  if (!writing_ && out_.empty()) end();
}

void EventStream::shut() { end(); }

void EventStream::end() {
  if (ended_) return;
  ended_ = true;
  gone.store(true);
  keepalive_.cancel();
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
  core_->forget(this);
}

}  // namespace karvelt::net
