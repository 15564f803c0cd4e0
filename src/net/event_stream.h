// A server-sent event stream (text/event-stream) of the server (net/server.h),
// taken over from the HTTP session that read its request. No thread waits on it:
// events queue here from any thread through the Channel and go out in order; a
// comment line goes out when the stream has been quiet for the keep-alive time; a
// read stays pending so a page that goes away is noticed at once. A peer that does
// not read lets the queue reach the server's limit and is closed (a browser then
// reconnects and resumes from its last event id).
#pragma once

#include <deque>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "net/core.h"

namespace karvelt::net {

class EventStream final : public detail::Connection,
                          public detail::MessageSink,
                          public std::enable_shared_from_this<EventStream> {
 public:
  EventStream(std::shared_ptr<detail::Core> core, boost::beast::tcp_stream stream, unsigned http_version);

  // Writes the answer's head, then whatever is queued. On the strand.
  void start();

  void shut() override;
  boost::asio::any_io_executor executor() override { return strand_; }
  void queue(std::string message) override;
  void finish() override;
  boost::asio::any_io_executor sink_executor() override { return strand_; }

 private:
  void write_next();
  void watch_peer();
  void arm_keepalive();
  void end();

  std::shared_ptr<detail::Core> core_;
  boost::asio::any_io_executor strand_;
  boost::beast::tcp_stream stream_;
  boost::asio::steady_timer keepalive_;
  unsigned version_;
  std::deque<std::string> out_;
  char peer_byte_[256];
  bool started_ = false;
  bool writing_ = false;
  bool finishing_ = false;
  bool wrote_since_tick_ = false;
  bool ended_ = false;
};

}  // namespace karvelt::net
