/*
 * Builds responses and event text, gives handlers their hold on a connection, and picks the route
 * for a request. Channel and ExchangeState refer to a session weakly and pass messages and answers
 * to its executor through the core, so they may outlive the connection. The answered flag decides
 * who settles a request: the first of respond, accept_websocket, open_event_stream and the
 * destructor of ExchangeState wins.
 */
#include "net/routes.h"

#include <boost/beast/websocket/rfc6455.hpp>

#include "common/json_io.h"
#include "net/core.h"
#include "net/http_session.h"

namespace karvelt::net {

namespace {

// Whether the client asked to keep the connection (HTTP/1.1 unless "close"; 1.0 only
// with "keep-alive").
bool keeps_alive(const RequestHead& req) {
  http::token_list tokens(req[http::field::connection]);
  if (req.version() < 11) return tokens.exists("keep-alive");
  return !tokens.exists("close");
}

}  // namespace

Response make_response(const RequestHead& req, http::status status, std::string body,
                       std::string_view content_type) {
  Response res{status, req.version()};
  res.set(http::field::server, "Karvelt");
  res.set(http::field::cache_control, "no-store");
  if (!body.empty() || status != http::status::no_content)
    res.set(http::field::content_type,
            boost::beast::string_view(content_type.data(), content_type.size()));
  res.body() = std::move(body);
  res.keep_alive(keeps_alive(req));
  res.prepare_payload();
  return res;
}

Response error_response(const RequestHead& req, http::status status, std::string_view message) {
  return make_response(req, status, dump_compact(json{{"error", std::string(message)}}));
}

std::string format_event(std::string_view data, std::string_view id, std::string_view event) {
  std::string out;
  if (!id.empty()) out.append("id: ").append(id).append("\n");
  if (!event.empty()) out.append("event: ").append(event).append("\n");
  // Each line of data needs its own data field, and a blank line ends the event: id 7 with the two
  // lines a and b gives "id: 7", "data: a", "data: b" and a blank line. Empty data still gives one
  // empty data line.
  size_t pos = 0;
  for (;;) {
    size_t nl = data.find('\n', pos);
    out.append("data: ").append(
        data.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  out.push_back('\n');
  return out;
}

// ---- Channel ----

bool Channel::send(std::string message) const {
  // The open test is a snapshot: the sink can end before the posted call runs, so true does not
  // mean the message reached the peer.
  if (!core_ || !open()) return false;
  return core_->post_to(
      sink_, [](detail::MessageSink& s) { return s.sink_executor(); },
      [m = std::move(message)](detail::MessageSink& s) mutable { s.queue(std::move(m)); });
}

bool Channel::send_binary(std::string message) const {
  if (!core_ || !open()) return false;
  return core_->post_to(
      sink_, [](detail::MessageSink& s) { return s.sink_executor(); },
      [m = std::move(message)](detail::MessageSink& s) mutable { s.queue_binary(std::move(m)); });
}

void Channel::close() const {
  if (!core_) return;
  core_->post_to(
      sink_, [](detail::MessageSink& s) { return s.sink_executor(); },
      [](detail::MessageSink& s) { s.finish(); });
}

bool Channel::open() const {
  auto s = sink_.lock();
  return s && !s->gone.load();
}

// ---- Exchange ----

const Request& Exchange::request() const { return state_->request; }
std::string Exchange::take_body() const { return std::move(state_->request.body()); }
Target Exchange::target() const {
  auto t = state_->request.target();
  return split_target(std::string_view(t.data(), t.size()));
}
const boost::asio::ip::tcp::endpoint& Exchange::remote() const { return state_->remote; }

void Exchange::respond(Response response) const { state_->respond(std::move(response)); }
void Exchange::respond(Response head, SharedBytes body) const {
  state_->respond(std::move(head), std::move(body));
}

Channel Exchange::accept_websocket(WebSocketHandlers handlers) const {
  auto session = state_->session.lock();
  // Claiming the flag makes a later respond do nothing. upgrade then runs right here, not through
  // post_to, so this must be called on the session's strand, as it is inside the handler.
  if (!session || state_->answered.exchange(true)) return Channel();
  return session->upgrade(*state_, std::move(handlers));
}

Channel Exchange::open_event_stream() const {
  auto session = state_->session.lock();
  if (!session || state_->answered.exchange(true)) return Channel();
  return session->stream_events(*state_);
}

namespace detail {

ExchangeState::~ExchangeState() {
  // Dropped without an answer: the client gets a 500 instead of waiting. The posted call captures
  // its values and not this, so it can run after the object is gone.
  if (!answered.load())
    respond(
        error_response(request, http::status::internal_server_error, "the request got no answer"));
  if (reserved) core->release_body(reserved);
}

void ExchangeState::respond(Response res, SharedBytes shared) {
  if (answered.exchange(true)) return;
  core->post_to(
      session, [](HttpSessionBase& s) { return s.session_executor(); },
      [seq = seq, res = std::move(res), shared = std::move(shared)](HttpSessionBase& s) mutable {
        s.deliver(seq, std::move(res), std::move(shared));
      });
}

}  // namespace detail

// ---- Routes ----

Routes& Routes::add(http::verb method, std::string prefix, Handler handler,
                    std::uint64_t body_limit) {
  routes_.push_back(Route{method, std::move(prefix), std::move(handler), body_limit, false});
  return *this;
}

Routes& Routes::add_websocket(std::string prefix, Handler handler) {
  // With a body limit of 0, on_head turns away an upgrade request that announces a body.
  routes_.push_back(Route{http::verb::get, std::move(prefix), std::move(handler), 0, true});
  return *this;
}

Routes& Routes::admit(Admission admission) {
  admission_ = std::move(admission);
  return *this;
}

const Route* Routes::match(const RequestHead& head, bool* other_method) const {
  auto t = head.target();
  std::string_view path = split_target(std::string_view(t.data(), t.size())).path;
  const bool upgrade = boost::beast::websocket::is_upgrade(head);
  const http::verb method = head.method() == http::verb::head ? http::verb::get : head.method();
  const Route* best = nullptr;
  bool other = false;
  // Length decides and websocket breaks a tie: for /live a plain route ranks 10 and a websocket
  // one 11, while a prefix one character longer has at least 12.
  auto rank = [](const Route& r) { return r.prefix.size() * 2 + (r.websocket ? 1 : 0); };
  for (const Route& r : routes_) {
    // A prefix ending in a slash covers what lies below it, others need the exact path: /api/
    // takes /api/x but not /api.
    bool hit = !r.prefix.empty() && r.prefix.back() == '/'
                   ? path.substr(0, r.prefix.size()) == r.prefix
                   : path == r.prefix;
    // A plain request to a websocket route does not set other, so with no further match it ends in
    // 404, not 405.
    if (!hit || (r.websocket && !upgrade)) continue;
    if (r.method != method) {
      other = true;
      continue;
    }
    // Strictly greater, so of two routes with equal rank the one added first stays.
    if (!best || rank(r) > rank(*best)) best = &r;
  }
  if (other_method) *other_method = !best && other;
  return best;
}

}  // namespace karvelt::net
