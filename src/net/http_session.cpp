/*
 * Serves requests on one connection through a chain of asynchronous steps: wait_for_request,
 * on_head, read_body and on_body when there is a body, run_handler, then write and on_write, which
 * starts over or closes. The handler's answer comes back through deliver, possibly much later, and
 * is matched by seq_. The state has no lock, so the steps count on running on strand_, and each
 * pending operation holds a shared pointer to the session. close ends it, while upgrade and
 * stream_events move stream_ into a new session, after which this one must not touch it.
 */
#include "net/http_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <limits>

#include "common/log.h"
#include "net/event_stream.h"
#include "net/websocket_session.h"

namespace karvelt::net {
namespace beast = boost::beast;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr std::size_t kDrainLimit = 1u << 20;  // bytes of an unread body dropped before closing
constexpr auto kDrainTime = std::chrono::seconds(2);
}  // namespace

HttpSession::HttpSession(std::shared_ptr<detail::Core> core, tcp::socket socket)
    : core_(std::move(core)), strand_(socket.get_executor()), stream_(std::move(socket)) {
  beast::error_code ec;
  remote_ = stream_.socket().remote_endpoint(ec);
  // Small answers must leave at once; waiting for ACKs costs milliseconds a call.
  stream_.socket().set_option(tcp::no_delay(true), ec);
}

void HttpSession::start() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->wait_for_request(); });
}

void HttpSession::shut() { close(); }

void HttpSession::wait_for_request() {
  if (closed_) return;
  // A new connection must bring a whole head within the header time-out; between
  // keep-alive requests the peer may stay silent for the idle time. (One read for
  // both, so a request costs no extra wake-up: a peer that dribbles the head of a
  // later request is bounded by the idle time.)
  const bool between = !first_ && buffer_.size() == 0;
  // A Beast parser takes one message, so each request gets a new one. buffer_ is kept, as it may
  // already hold the start of a pipelined request, which then falls under the header time-out.
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(core_->options.header_limit));
  // The route decides the body limit once the head is in; until then the announced
  // length must not fail the head itself. (Not boost::none: Beast 1.74 compares the
  // length against the empty optional and fails every body.)
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  stream_.expires_after(between ? core_->options.idle_timeout : core_->options.header_timeout);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
}

void HttpSession::on_head(beast::error_code ec) {
  if (ec) {
    if (ec == http::error::header_limit) {
      // Rules out another request on this connection: write turns keep-alive off, and on_write
      // drains what the peer is still sending before it closes.
      body_unread_ = true;
      Response res{http::status::request_header_fields_too_large, 11};
      res.set(http::field::content_type, "application/json");
      res.body() = "{\"error\":\"request head too large\"}";
      return write(std::move(res));
    }
    if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
        ec != asio::error::operation_aborted && ec != asio::error::connection_reset) {
      // A malformed head: answer so a careless client learns why, then close.
      body_unread_ = true;
      Response res{http::status::bad_request, 11};
      res.set(http::field::content_type, "application/json");
      res.body() = "{\"error\":\"malformed request\"}";
      return write(std::move(res));
    }
    return close();
  }
  first_ = false;
  const RequestHead& head = parser_->get();
  head_request_ = head.method() == http::verb::head;
  const bool has_body = parser_->chunked() || parser_->content_length().value_or(0) > 0;
  // Stays true until on_body succeeds, so a refusal below closes the connection rather than read
  // leftover body bytes as the next head.
  body_unread_ = has_body;

  bool other_method = false;
  route_ = core_->routes.match(head, &other_method);
  // The check runs before the missing-route test, so it also sees unknown paths, with route_ null.
  // If it throws, the request is refused, not let through.
  if (const Admission& admit = core_->routes.admission()) {
    std::optional<Response> refused;
    try {
      refused = admit(head, route_);
    } catch (const std::exception& e) {
      log_line(std::string("[HTTP] admission check failed: ") + e.what());
      refused = error_response(head, http::status::internal_server_error, "internal error");
    }
    if (refused) return write(std::move(*refused));
  }
  if (!route_)
    return write(other_method
                     ? error_response(head, http::status::method_not_allowed, "method not allowed")
                     : error_response(head, http::status::not_found, "not found"));
  if (!has_body) return run_handler();

  const std::uint64_t limit = route_->body_limit;
  boost::optional<std::uint64_t> length = parser_->content_length();
  // A limit of 0 refuses any body, a chunked one too, which has no length to compare.
  if ((length && *length > limit) || limit == 0)
    return write(error_response(head, http::status::payload_too_large, "request body too large"));
  // A chunked body has no announced length, so the route's whole limit is reserved: with a limit
  // of 1000, a Content-Length of 200 reserves 200 and a chunked body 1000.
  const std::uint64_t announced = length ? *length : limit;
  if (!core_->reserve_body(announced)) {
    Response res = error_response(head, http::status::service_unavailable,
                                  "busy: too many request bodies at once");
    res.set(http::field::retry_after, "1");
    return write(std::move(res));
  }
  reserved_ = announced;
  // Replaces the unlimited setting from wait_for_request; it is what stops a chunked body that
  // grows past the limit.
  parser_->body_limit(limit);
  if (beast::iequals(head[http::field::expect], "100-continue")) {
    // The client waits for this before it sends the body.
    auto cont =
        std::make_shared<http::response<http::empty_body>>(http::status::continue_, head.version());
    stream_.expires_after(core_->options.write_timeout);
    http::async_write(stream_, *cont,
                      [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->read_body();
                      });
    return;
  }
  read_body();
}

void HttpSession::read_body() {
  // One deadline for the whole body: bytes that trickle in do not extend it.
  stream_.expires_after(core_->options.body_timeout);
  http::async_read(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
}

void HttpSession::on_body(beast::error_code ec) {
  if (ec) {
    // The exchange leaves zero behind, so close cannot give the same bytes back twice.
    core_->release_body(std::exchange(reserved_, 0));
    if (ec == http::error::body_limit)
      return write(error_response(parser_->get(), http::status::payload_too_large,
                                  "request body too large"));
    return close();
  }
  body_unread_ = false;
  run_handler();
}

void HttpSession::run_handler() {
  // A new number per request lets deliver drop an answer meant for an earlier one.
  ++seq_;
  waiting_ = true;
  // No timer runs while a handler works (an AI call may take minutes).
  stream_.expires_never();
  // The state takes over the request and the reservation, and its destructor gives the bytes back.
  // It holds the session weakly, so an exchange kept by a handler does not keep a dead connection
  // alive.
  auto state = std::make_shared<detail::ExchangeState>(
      core_, weak_from_this(), seq_, parser_->release(), remote_, std::exchange(reserved_, 0));
  parser_.reset();
  try {
    route_->handler(Exchange(state));
  } catch (const std::exception& e) {
    log_line(std::string("[HTTP] handler failed: ") + e.what());
    state->respond(
        error_response(state->request, http::status::internal_server_error, "internal error"));
  }
}

void HttpSession::deliver(std::uint64_t seq, Response res, SharedBytes shared) {
  if (closed_ || handed_over_ || !waiting_ || seq != seq_) return;
  waiting_ = false;
  write(std::move(res), std::move(shared));
}

void HttpSession::write(Response res, SharedBytes shared) {
  if (closed_) return;
  if (body_unread_ || core_->stopping()) res.keep_alive(false);
  if (res.find(http::field::server) == res.end()) res.set(http::field::server, "Karvelt");
  // Has to come before the HEAD case, which empties the body the length is taken from.
  res.prepare_payload();
  // HEAD: the GET answer's head, Content-Length included, without its body.
  if (head_request_) res.body().clear();
  const bool keep = res.keep_alive();
  stream_.expires_after(core_->options.write_timeout);
  auto done = [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
    self->on_write(ec, keep);
  };
  if (shared) {
    // prepare_payload measured the string body, not the shared bytes, so the length is set again.
    res.content_length(shared->size());
    out_span_ =
        std::make_shared<http::response<http::span_body<const char>>>(std::move(res.base()));
    if (!head_request_) out_span_->body() = {shared->data(), shared->size()};
    // The span only points at the bytes, so they are held here until on_write.
    out_bytes_ = std::move(shared);
    http::async_write(stream_, *out_span_, std::move(done));
    return;
  }
  out_ = std::make_shared<Response>(std::move(res));
  http::async_write(stream_, *out_, std::move(done));
}

void HttpSession::on_write(beast::error_code ec, bool keep_alive) {
  out_.reset();
  out_span_.reset();
  out_bytes_.reset();
  if (ec) return close();
  if (!keep_alive) {
    if (body_unread_) return drain_and_close();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    return close();
  }
  wait_for_request();
}

void HttpSession::drain_and_close() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  drain_.resize(16 * 1024);
  stream_.expires_after(kDrainTime);
  // Moves itself into the next read, so self keeps the session alive through the drain. The time
  // set above covers all the reads together, and with a 16 KiB buffer 64 full reads reach the
  // limit of 1048576 bytes.
  struct Step {
    std::shared_ptr<HttpSession> self;
    void operator()(beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ >= kDrainLimit) return self->close();
      self->stream_.async_read_some(asio::buffer(self->drain_), std::move(*this));
    }
  };
  stream_.async_read_some(asio::buffer(drain_), Step{shared_from_this()});
}

void HttpSession::close() {
  // After a hand-over stream_ has been moved from and the socket belongs to the new session.
  if (closed_ || handed_over_) return;
  closed_ = true;
  if (reserved_) core_->release_body(std::exchange(reserved_, 0));
  beast::error_code ignored;
  stream_.socket().close(ignored);
  core_->forget(this);
}

Channel HttpSession::upgrade(detail::ExchangeState& state, WebSocketHandlers handlers) {
  // Set before stream_ moves, so that close and deliver do nothing from here on, whatever still
  // calls them.
  handed_over_ = true;
  waiting_ = false;
  stream_.expires_never();
  auto ws = std::make_shared<WebSocketSession>(core_, std::move(stream_), std::move(handlers),
                                               state.request);
  if (core_->replace(this, ws))
    ws->start();
  else
    ws->shut();
  return Channel(core_, std::weak_ptr<detail::MessageSink>(ws));
}

Channel HttpSession::stream_events(detail::ExchangeState& state) {
  handed_over_ = true;
  waiting_ = false;
  stream_.expires_never();
  auto es = std::make_shared<EventStream>(core_, std::move(stream_), state.request.version());
  if (core_->replace(this, es))
    es->start();
  else
    es->shut();
  return Channel(core_, std::weak_ptr<detail::MessageSink>(es));
}

}  // namespace karvelt::net
