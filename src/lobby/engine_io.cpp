/*
 * Serves Engine.IO protocol 4 sessions over HTTP long polling and WebSocket, including the move
 * from the first to the second. Requests enter through the routes, are decoded into packets and
 * reach the application's handlers by way of handle_packet; outgoing packets go through
 * push_locked to the socket or to a queue that the next GET empties. One timer thread runs pings,
 * their deadlines and short delays. Sessions end in end_session, whichever side starts it. A
 * session's handler_mu_ is taken before its mu_, and neither end_session nor a function that locks
 * mu_ itself may be called with mu_ held.
 */
#include "lobby/engine_io.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <optional>
#include <thread>

#include "common/json_io.h"
#include "common/log.h"
#include "common/random_token.h"
#include "lobby/packets.h"
#include "net/url.h"

namespace karvelt::lobby {
namespace asio = boost::asio;
namespace http = boost::beast::http;

// The thread starts in the constructor and uses ioc at once, so ioc and work must stay declared
// before it: members are initialised in that order. The work guard keeps run() from returning
// while no timer is pending.
struct EngineServer::Timers {
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      ioc.get_executor()};
  std::thread thread;
  std::mutex mu;
  bool stopped = false;
  Timers() : thread([this] { ioc.run(); }) {}
  // Later calls return at the flag, so an explicit shutdown followed by the destructor is fine.
  // ioc.stop() makes run() return without waiting for pending timers; with only the guard
  // released, the join would last until the last of them fired.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopped) return;
      stopped = true;
    }
    work.reset();
    ioc.stop();
    if (thread.joinable()) thread.join();
  }
};

// Guarded by the session's mu_, except while open_session fills it in before the session is
// listed.
struct EngineSessionState {
  enum class Transport { kPolling, kWebSocket };
  Transport transport = Transport::kPolling;
  bool closed = false;
  bool upgrading = false;  // a probe socket answered 3probe, 5 not yet in
  // The one GET that waits for data; a second one arriving meanwhile ends the session.
  std::optional<net::Exchange> held_get;
  // During an upgrade the held GET waits a moment before its noop: a 5 may already
  // be on its way (the socket's frames and the poll arrive on different threads),
  // and a poll still held when the 5 arrives is polling on an upgraded session.
  bool noop_pending = false;
  // The client sent a close while no poll was held: the session ends once the poll
  // it may have on its way has been answered (noop), or after the grace.
  bool closing = false;
  std::deque<EioPacket> queue;  // waiting for the next GET
  net::Channel ws;              // the session's socket once it runs on one
  net::Channel probe;           // the socket of an upgrade in progress
  std::unique_ptr<asio::steady_timer> timer;
  // Raised at each arming and at the end of the session. A wait that has already expired can no
  // longer be cancelled, so its handler compares the number it was armed with: if a pong has moved
  // 7 to 8, the handler of 7 does nothing.
  std::uint64_t timer_gen = 0;
};

namespace {

void cors(net::Response& res) { res.set(http::field::access_control_allow_origin, "*"); }

net::Response text_response(const net::RequestHead& req, http::status status, std::string body) {
  net::Response res = net::make_response(req, status, std::move(body), "text/plain; charset=UTF-8");
  cors(res);
  return res;
}

net::Response bad_request(const net::RequestHead& req, int code, const char* message) {
  json body{{"code", code}, {"message", message}};
  net::Response res =
      net::make_response(req, http::status::bad_request, body.dump(), "application/json");
  cors(res);
  return res;
}

// Flushes what waits to the held GET, if one is held and something waits.
void flush_locked(EngineSessionState& st, const net::RequestHead* unused = nullptr) {
  (void)unused;
  // With an empty queue the GET stays held, which is what makes this long polling.
  if (!st.held_get || st.queue.empty()) return;
  std::vector<EioPacket> packets(std::make_move_iterator(st.queue.begin()),
                                 std::make_move_iterator(st.queue.end()));
  st.queue.clear();
  net::Exchange ex = std::move(*st.held_get);
  // Moving out of an optional leaves it engaged. Without the reset the next flush would answer a
  // moved-from exchange, and the client's next poll would be taken for a duplicate.
  st.held_get.reset();
  ex.respond(text_response(ex.request(), http::status::ok, encode_eio_payload(packets)));
}

// How long a poll that arrives during an upgrade waits for the upgrade's 5, and a
// session closed by a POST for the poll that may be on its way.
constexpr std::chrono::milliseconds kRaceGrace{50};

// Packets a polling client may leave waiting; one that lets more pile up is ended.
constexpr std::size_t kMaxWaiting = 1024;

// Answers false when the session must end: its client does not collect what waits.
bool push_locked(EngineSessionState& st, EioPacket p) {
  // Packets for an ending session are dropped but reported as accepted, so the sender doesn't ask
  // for another close.
  if (st.closed || st.closing) return true;
  if (st.transport == EngineSessionState::Transport::kWebSocket) {
    if (p.binary)
      st.ws.send_binary(std::move(p.data));
    else
      st.ws.send(encode_eio_text(p));
    return true;
  }
  // With 1024 packets waiting, the next one is dropped and false is returned. The limit applies
  // only to polling; packets for a socket are handed straight to it.
  if (st.queue.size() >= kMaxWaiting) return false;
  st.queue.push_back(std::move(p));
  // During an upgrade packets stay queued even if a GET is held. They leave on the socket after
  // the 5, with the held poll when the grace ends, or by polling if the probe socket closes.
  if (!st.upgrading) flush_locked(st);
  return true;
}

}  // namespace

EngineSession::EngineSession(std::string id, std::weak_ptr<EngineServer> server)
    : id_(std::move(id)), server_(std::move(server)), st_(std::make_unique<EngineSessionState>()) {}

EngineSession::~EngineSession() = default;

void EngineSession::send(std::string data, bool binary) {
  bool ok;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ok = push_locked(*st_, EioPacket{EioType::kMessage, std::move(data), binary});
  }
  // Called after the lock is released, and the close itself runs later on the timer thread, so
  // on_close doesn't run inside the sender's call.
  if (!ok) close_later();
}

// One lock spans the batch, so packets of other threads can't come in between. After the first
// refusal the rest is dropped. When polling with a GET held, the first of three messages answers
// that GET alone and the other two wait for the next one.
void EngineSession::send_all(const std::vector<std::pair<std::string, bool>>& messages) {
  bool ok = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [data, binary] : messages)
      if (ok) ok = push_locked(*st_, EioPacket{EioType::kMessage, data, binary});
  }
  if (!ok) close_later();
}

void EngineSession::close_later() {
  auto server = server_.lock();
  if (!server) return;
  // A weak pointer, so a waiting close doesn't keep the session alive; if it is gone by then,
  // there is nothing to do.
  std::weak_ptr<EngineSession> weak = weak_from_this();
  server->after(std::chrono::milliseconds(0), [weak] {
    if (auto s = weak.lock()) s->close();
  });
}

void EngineSession::close() {
  if (auto server = server_.lock()) server->end_session(shared_from_this(), "forced close");
}

bool EngineSession::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return st_->closed;
}

bool EngineSession::closing() const {
  std::lock_guard<std::mutex> lock(mu_);
  return st_->closing;
}

// The server must be owned by a shared_ptr: routes, timers and sessions refer back to it through
// weak_from_this().
std::shared_ptr<EngineServer> EngineServer::create(EngineOptions options, EngineHandlers handlers) {
  return std::shared_ptr<EngineServer>(new EngineServer(std::move(options), std::move(handlers)));
}

EngineServer::EngineServer(EngineOptions options, EngineHandlers handlers)
    : options_(std::move(options)),
      handlers_(std::move(handlers)),
      timers_(std::make_unique<Timers>()) {}

EngineServer::~EngineServer() { shutdown(); }

// Walks a copy of the list, because end_session erases from the original. The timers stop last,
// since ending a session still posts work to their io_context.
void EngineServer::shutdown() {
  for (auto& s : sessions()) end_session(s, "server shutting down");
  timers_->stop();
}

std::size_t EngineServer::session_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return order_.size();
}

std::vector<std::shared_ptr<EngineSession>> EngineServer::sessions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return order_;
}

// A linear search, bounded by the session limit plus those sessions that are only waiting to
// close.
std::shared_ptr<EngineSession> EngineServer::find(const std::string& sid) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& s : order_)
    if (s->id() == sid) return s;
  return nullptr;
}

// The handler holds the timer's shared_ptr, so the timer lives until it fires. Even with a delay
// of 0, fn runs on the timer thread and not inside this call. A cancelled wait doesn't run it.
void EngineServer::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<asio::steady_timer>(timers_->ioc, delay);
  timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (!ec) fn();
  });
}

void EngineServer::add_routes(net::Routes& routes) {
  std::weak_ptr<EngineServer> weak = weak_from_this();
  // Wraps a member function so that a route doesn't keep the server alive; a request that comes
  // after the server is gone gets a 503.
  auto guard = [weak](void (EngineServer::*member)(const net::Exchange&)) {
    return [weak, member](net::Exchange ex) {
      if (auto self = weak.lock())
        ((*self).*member)(ex);
      else
        ex.respond(net::make_response(ex.request(), http::status::service_unavailable));
    };
  };
  routes.add(http::verb::get, options_.path, guard(&EngineServer::on_polling));
  routes.add(http::verb::post, options_.path, guard(&EngineServer::on_post), options_.max_payload);
  routes.add(
      http::verb::put, options_.path,
      [](net::Exchange ex) { ex.respond(bad_request(ex.request(), 2, "Bad handshake method")); },
      options_.max_payload);
  // Answers the browser's CORS preflight, granting whatever headers it asks for by echoing them.
  routes.add(http::verb::options, options_.path, [](net::Exchange ex) {
    net::Response res = net::make_response(ex.request(), http::status::no_content);
    cors(res);
    res.set(http::field::access_control_allow_methods, "GET,HEAD,PUT,PATCH,POST,DELETE");
    res.set(http::field::access_control_allow_headers,
            std::string(ex.request()[http::field::access_control_request_headers]));
    ex.respond(std::move(res));
  });
  routes.add_websocket(options_.path, guard(&EngineServer::on_websocket));
}

std::shared_ptr<EngineSession> EngineServer::open_session(const net::Exchange& ex, bool websocket,
                                                          std::string* refusal) {
  (void)ex;
  std::shared_ptr<EngineSession> s;
  {
    // The check and the insertion share one lock, so two clients can't both take the last place.
    // With 10 sessions listed and 3 of them closing, 7 count towards the limit.
    std::lock_guard<std::mutex> lock(mu_);
    // A session its client has closed no longer counts: it only waits for a poll.
    if (order_.size() - closing_.load() >= options_.max_sessions) {
      *refusal = "full";
      return nullptr;
    }
    s = std::make_shared<EngineSession>(random_hex(10), weak_from_this());
    // Timer and transport are set before the session joins order_, because from then on find() can
    // hand it to other threads.
    s->st_->timer = std::make_unique<asio::steady_timer>(timers_->ioc);
    s->st_->transport = websocket ? EngineSessionState::Transport::kWebSocket
                                  : EngineSessionState::Transport::kPolling;
    order_.push_back(s);
  }
  return s;
}

namespace {
// The leading 0 is the OPEN packet type. A session that starts on a socket is offered no upgrades.
std::string open_packet(const std::string& sid, bool websocket, const EngineOptions& o) {
  json j{{"sid", sid},
         {"upgrades", websocket ? json::array() : json::array({"websocket"})},
         {"pingInterval", o.ping_interval.count()},
         {"pingTimeout", o.ping_timeout.count()},
         {"maxPayload", o.max_payload}};
  return "0" + j.dump();
}

// EIO=4 and a known transport; answers the transport or "" with *error set.
std::string check_query(std::string_view query, int* code, const char** message) {
  if (net::query_param(query, "EIO") != "4") {
    *code = 5;
    *message = "Unsupported protocol version";
    return "";
  }
  std::string transport = net::query_param(query, "transport");
  if (transport != "polling" && transport != "websocket") {
    *code = 0;
    *message = "Transport unknown";
    return "";
  }
  return transport;
}
}  // namespace

// The handler lock is recursive, so on_open may close the session, which calls on_close on the
// same thread. The caller must have delivered the OPEN packet already, so that what on_open sends
// comes after it.
void EngineServer::opened(const std::shared_ptr<EngineSession>& s) {
  schedule_ping(s);
  if (handlers_.on_open) {
    std::lock_guard<std::recursive_mutex> hl(s->handler_mu_);
    handlers_.on_open(s);
  }
}

void EngineServer::on_polling(const net::Exchange& ex) {
  const auto& req = ex.request();
  auto query = ex.target().query;
  int code = 0;
  const char* message = "";
  std::string transport = check_query(query, &code, &message);
  // An empty transport means check_query refused and set its own code; "websocket" on a plain GET
  // is valid there but gets code 3 here.
  if (transport != "polling") {
    return ex.respond(bad_request(req, transport.empty() ? code : 3,
                                  transport.empty() ? message : "Bad request"));
  }
  std::string sid = net::query_param(query, "sid");
  if (sid.empty()) {
    std::string refusal;
    auto s = open_session(ex, false, &refusal);
    if (!s) {
      net::Response res = net::make_response(req, http::status::service_unavailable,
                                             R"({"code":3,"message":"Too many sessions"})");
      cors(res);
      return ex.respond(std::move(res));
    }
    // The handshake answer goes out alone. Messages sent by on_open are queued and leave with the
    // client's next GET.
    ex.respond(text_response(req, http::status::ok, open_packet(s->id(), false, options_)));
    return opened(s);
  }
  auto s = find(sid);
  if (!s) return ex.respond(bad_request(req, 1, "Session ID unknown"));
  // These flags carry the decision out of the locked block, because end_session locks mu_ again
  // and the mutex is not recursive.
  bool duplicate = false;
  bool closing = false;
  {
    std::lock_guard<std::mutex> lock(s->mu_);
    auto& st = *s->st_;
    if (st.closed || st.transport != EngineSessionState::Transport::kPolling) {
      return ex.respond(bad_request(req, 3, "Bad request"));
    }
    // This is the poll a closing session was waiting for: it gets a noop ("6"), then the session
    // ends without using up its grace.
    if (st.closing) {
      ex.respond(text_response(req, http::status::ok, "6"));
      closing = true;
    } else if (st.held_get) {
      duplicate = true;
    } else if (st.upgrading) {
      // The client is about to move to its socket. Unless its 5 comes within the
      // grace, this poll ends with a noop.
      st.held_get = ex;
      noop_after_grace_locked(s);
    } else {
      // Held first and flushed after, so packets already waiting answer the poll at once.
      st.held_get = ex;
      flush_locked(st);
    }
  }
  if (closing) return end_session(s, "transport close");
  if (duplicate) {
    // Two polls at once: the session is broken. The held one learns of the close.
    ex.respond(bad_request(req, 3, "Bad request"));
    end_session(s, "transport error");
  }
}

void EngineServer::on_post(const net::Exchange& ex) {
  const auto& req = ex.request();
  auto query = ex.target().query;
  int code = 0;
  const char* message = "";
  std::string transport = check_query(query, &code, &message);
  if (transport.empty()) return ex.respond(bad_request(req, code, message));
  std::string sid = net::query_param(query, "sid");
  if (sid.empty()) return ex.respond(bad_request(req, 2, "Bad handshake method"));
  if (transport != "polling") return ex.respond(bad_request(req, 3, "Bad request"));
  auto s = find(sid);
  if (!s) return ex.respond(bad_request(req, 1, "Session ID unknown"));
  {
    // A POST to a session that has moved to its socket is refused before its body is decoded, and
    // the session goes on.
    std::lock_guard<std::mutex> lock(s->mu_);
    if (s->st_->closed || s->st_->transport != EngineSessionState::Transport::kPolling)
      return ex.respond(bad_request(req, 3, "Bad request"));
  }
  auto packets = decode_eio_payload(req.body());
  if (!packets) {
    ex.respond(bad_request(req, 3, "Bad request"));
    return end_session(s, "parse error");
  }
  // Answered before the handlers run, so the client's request doesn't last as long as the
  // application's work.
  ex.respond(text_response(req, http::status::ok, "ok"));
  // Held for the whole payload, so packets of another POST can't mix with these and the handlers
  // see them in order.
  std::lock_guard<std::recursive_mutex> hl(s->handler_mu_);
  for (auto& p : *packets) {
    // Checked before each packet, as the one before may have ended the session: a message that
    // follows a close in the same payload is discarded.
    if (s->closed() || s->closing()) break;
    handle_packet(s, std::move(p), false);
  }
}

// The caller holds the session's handler_mu_, so handlers of one session run one at a time. mu_
// must be free, since several branches lock it.
void EngineServer::handle_packet(const std::shared_ptr<EngineSession>& s, EioPacket p,
                                 bool from_websocket) {
  switch (p.type) {
    case EioType::kPong:
      // A pong restarts the cycle: the new arming replaces the ping deadline with the wait for the
      // next ping.
      schedule_ping(s);
      break;
    case EioType::kMessage:
      if (handlers_.on_message) handlers_.on_message(s, std::move(p.data), p.binary);
      break;
    case EioType::kClose: {
      {
        std::lock_guard<std::mutex> lock(s->mu_);
        auto& st = *s->st_;
        // A repeated close changes nothing, so closing_ is raised once for it.
        if (st.closing) break;
        // The held poll ends with a noop here; otherwise end_session would find it and answer with
        // a close packet the client no longer needs.
        if (st.held_get) {
          net::Exchange held = std::move(*st.held_get);
          st.held_get.reset();
          held.respond(text_response(held.request(), http::status::ok, "6"));
        } else if (!from_websocket && st.transport == EngineSessionState::Transport::kPolling) {
          // The poll and the close travel on different connections; the poll may
          // still be on its way.
          st.closing = true;
          ++closing_;
          std::weak_ptr<EngineSession> ws = s;
          // If the poll arrives within the grace, on_polling has ended the session and this close
          // finds it closed.
          after(kRaceGrace, [ws] {
            if (auto s = ws.lock()) s->close();
          });
          break;
        }
      }
      // Reached when a poll was held or the session runs on a socket: nothing is on its way, so it
      // can end now.
      end_session(s, "transport close");
      break;
    }
    // The server does the pinging in this protocol version, and the 5 of an upgrade is taken in
    // on_websocket before it gets here.
    case EioType::kPing:
    case EioType::kNoop:
    case EioType::kUpgrade:
      break;
    // Only the server sends OPEN, so one from the client is a protocol error.
    case EioType::kOpen:
      end_session(s, "parse error");
      break;
  }
}

// Without a sid the socket starts a session of its own. With one it is a probe for an existing
// polling session, which stays on polling until the 5 arrives.
void EngineServer::on_websocket(const net::Exchange& ex) {
  const auto& req = ex.request();
  auto query = ex.target().query;
  int code = 0;
  const char* message = "";
  std::string transport = check_query(query, &code, &message);
  if (transport != "websocket")
    return ex.respond(bad_request(req, transport.empty() ? code : 3,
                                  transport.empty() ? message : "Bad request"));
  std::string sid = net::query_param(query, "sid");
  std::weak_ptr<EngineServer> weak = weak_from_this();
  net::WebSocketHandlers h;
  h.message_limit = options_.max_payload;

  if (sid.empty()) {
    std::string refusal;
    auto s = open_session(ex, true, &refusal);
    if (!s) {
      net::Response res = net::make_response(req, http::status::service_unavailable,
                                             R"({"code":3,"message":"Too many sessions"})");
      return ex.respond(std::move(res));
    }
    std::weak_ptr<EngineSession> ws = s;
    // Weak pointers keep the socket's callbacks from holding the server or the session alive.
    auto on_frame = [weak, ws](std::string m, bool binary) {
      auto self = weak.lock();
      auto s = ws.lock();
      if (!self || !s) return;
      std::lock_guard<std::recursive_mutex> hl(s->handler_mu_);
      if (s->closed()) return;
      // A binary frame carries no type character, so it is taken as a message; text frames are
      // decoded for their type.
      if (binary)
        return self->handle_packet(s, EioPacket{EioType::kMessage, std::move(m), true}, true);
      auto p = decode_eio_text(m);
      if (!p) return self->end_session(s, "parse error");
      self->handle_packet(s, std::move(*p), true);
    };
    h.on_message = [on_frame](std::string m, const net::Channel&) {
      on_frame(std::move(m), false);
    };
    h.on_binary = [on_frame](std::string m, const net::Channel&) { on_frame(std::move(m), true); };
    h.on_close = [weak, ws] {
      auto self = weak.lock();
      auto s = ws.lock();
      if (self && s) self->end_session(s, "transport close");
    };
    net::Channel ch = ex.accept_websocket(std::move(h));
    {
      // The socket is stored and OPEN sent under one lock, so a packet pushed afterwards finds the
      // socket and follows the OPEN.
      std::lock_guard<std::mutex> lock(s->mu_);
      s->st_->ws = ch;
      ch.send(open_packet(s->id(), true, options_));
    }
    return opened(s);
  }

  // An upgrade of a polling session.
  auto s = find(sid);
  if (!s) return ex.respond(bad_request(req, 1, "Session ID unknown"));
  bool taken;
  {
    std::lock_guard<std::mutex> lock(s->mu_);
    auto& st = *s->st_;
    // An open probe counts even before its 2probe arrives, so two sockets can't compete for one
    // session.
    taken = st.closed || st.transport != EngineSessionState::Transport::kPolling ||
            st.probe.open() || st.upgrading;
  }
  if (taken) {
    // A second socket for a session that has (or is getting) one: it is accepted and
    // closed at once, with no OPEN and without touching the session.
    net::WebSocketHandlers none;
    none.message_limit = options_.max_payload;
    none.on_message = [](std::string, const net::Channel&) {};
    ex.accept_websocket(std::move(none)).close();
    return;
  }
  auto probe_channel = std::make_shared<net::Channel>();
  std::weak_ptr<EngineSession> ws = s;
  // Serves the socket in both phases. Before the upgrade only "2probe" and "5" have an effect;
  // afterwards each frame is an ordinary packet. The transport is read again for each message,
  // since the 5 changes it.
  h.on_message = [weak, ws, probe_channel](std::string m, const net::Channel& ch) {
    auto self = weak.lock();
    auto s = ws.lock();
    if (!self || !s) return ch.close();
    bool upgraded;
    {
      std::lock_guard<std::mutex> lock(s->mu_);
      upgraded = s->st_->transport == EngineSessionState::Transport::kWebSocket;
    }
    if (!upgraded) {
      if (m == "2probe") {
        std::lock_guard<std::mutex> lock(s->mu_);
        auto& st = *s->st_;
        if (st.closed) return ch.close();
        // From here on packets stay in the queue, ready to go out on the socket after the 5.
        st.upgrading = true;
        ch.send("3probe");
        // The poll may be idle and would stay held; the noop lets the client finish polling and
        // send its 5.
        if (st.held_get) self->noop_after_grace_locked(s);
        return;
      }
      if (m == "5") {
        std::lock_guard<std::mutex> lock(s->mu_);
        auto& st = *s->st_;
        // A 5 without a probe before it closes only this socket; the session itself keeps polling.
        if (st.closed || !st.upgrading) return ch.close();
        st.upgrading = false;
        // Must come before the queue is replayed below: push_locked picks its way by transport and
        // would otherwise put the packets back in the queue.
        st.transport = EngineSessionState::Transport::kWebSocket;
        st.ws = ch;
        st.probe = net::Channel();
        if (st.held_get) {
          net::Exchange held = std::move(*st.held_get);
          st.held_get.reset();
          held.respond(bad_request(held.request(), 3, "Bad request"));
          st.noop_pending = false;
        }
        // What waited for a poll goes out first, in order, exactly once.
        std::deque<EioPacket> waiting;
        waiting.swap(st.queue);
        for (auto& p : waiting) {
          // A noop exists only to end a poll and has no use on a socket.
          if (p.type == EioType::kNoop) continue;
          push_locked(st, std::move(p));  // on the socket now: never refused
        }
        return;
      }
      return;  // nothing else belongs on a probe socket
    }
    std::lock_guard<std::recursive_mutex> hl(s->handler_mu_);
    if (s->closed()) return;
    auto p = decode_eio_text(m);
    if (!p) return self->end_session(s, "parse error");
    self->handle_packet(s, std::move(*p), true);
  };
  h.on_binary = [weak, ws](std::string m, const net::Channel& ch) {
    auto self = weak.lock();
    auto s = ws.lock();
    if (!self || !s) return ch.close();
    {
      std::lock_guard<std::mutex> lock(s->mu_);
      // Binary frames are ignored until the upgrade is complete.
      if (s->st_->transport != EngineSessionState::Transport::kWebSocket) return;
    }
    std::lock_guard<std::recursive_mutex> hl(s->handler_mu_);
    if (s->closed()) return;
    self->handle_packet(s, EioPacket{EioType::kMessage, std::move(m), true}, true);
  };
  h.on_close = [weak, ws, probe_channel] {
    auto self = weak.lock();
    auto s = ws.lock();
    if (!self || !s) return;
    bool upgraded;
    {
      std::lock_guard<std::mutex> lock(s->mu_);
      upgraded = s->st_->transport == EngineSessionState::Transport::kWebSocket;
      // Before the upgrade, losing the socket costs only the probe. Packets kept back meanwhile
      // answer the held GET, or wait for the next one.
      if (!upgraded) {
        // A failed upgrade: polling goes on.
        s->st_->upgrading = false;
        s->st_->noop_pending = false;
        s->st_->probe = net::Channel();
        flush_locked(*s->st_);
      }
    }
    // After the upgrade the socket is the session's only connection, so its end is the session's
    // end.
    if (upgraded) self->end_session(s, "transport close");
  };
  net::Channel ch = ex.accept_websocket(std::move(h));
  *probe_channel = ch;
  std::lock_guard<std::mutex> lock(s->mu_);
  // Stored so that another socket is turned away and end_session can close this one.
  s->st_->probe = ch;
}

// The caller holds the session's mu_. The timer handler takes the lock itself, which works because
// after() doesn't run it inside this call.
void EngineServer::noop_after_grace_locked(const std::shared_ptr<EngineSession>& s) {
  s->st_->noop_pending = true;
  std::weak_ptr<EngineSession> ws = s;
  after(kRaceGrace, [ws] {
    auto s = ws.lock();
    if (!s) return;
    std::lock_guard<std::mutex> lock(s->mu_);
    auto& st = *s->st_;
    // The 5 and the closing of the probe socket both clear the flag, so a late timer leaves a
    // newer poll alone.
    if (!st.noop_pending || !st.held_get) return;
    st.noop_pending = false;
    // Real packets end the poll just as well, so the noop is added only to an empty queue.
    if (st.queue.empty()) st.queue.push_back(EioPacket{EioType::kNoop, {}, false});
    flush_locked(st);
  });
}

// Locks mu_, so it must not be called with it held. Setting a new expiry cancels the pending wait,
// be it for a ping or for a pong.
void EngineServer::schedule_ping(const std::shared_ptr<EngineSession>& s) {
  std::lock_guard<std::mutex> lock(s->mu_);
  auto& st = *s->st_;
  // end_session moves the timer away, so a pong handled late can't start a new cycle.
  if (st.closed || !st.timer) return;
  std::uint64_t gen = ++st.timer_gen;
  st.timer->expires_after(options_.ping_interval);
  std::weak_ptr<EngineSession> ws = s;
  std::weak_ptr<EngineServer> weak = weak_from_this();
  st.timer->async_wait([weak, ws, gen](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    auto s = ws.lock();
    if (!self || !s) return;
    {
      std::lock_guard<std::mutex> lock(s->mu_);
      auto& st = *s->st_;
      if (st.closed || st.timer_gen != gen) return;
      // The ping and its deadline under one lock: a pong that arrives in between
      // would otherwise see no deadline yet and have its next ping replaced by it.
      if (push_locked(st, EioPacket{EioType::kPing, {}, false})) {
        self->arm_timeout_locked(s);
        return;
      }
    }
    // Reached when the ping was refused because a polling client left too many packets waiting.
    // The lock is released by now, as end_session needs it.
    self->end_session(s, "transport error");
  });
}

// The caller holds mu_, and the timer must still carry the expiry of the ping just sent. With an
// interval of 25 s and a time-out of 20 s, the deadline is 45 s after the last pong, even if the
// ping left 300 ms late.
void EngineServer::arm_timeout_locked(const std::shared_ptr<EngineSession>& s) {
  auto& st = *s->st_;
  std::uint64_t gen = ++st.timer_gen;
  // From the ping's planned time: a silent client is gone interval + time-out after
  // its last pong, even when the timer thread runs late.
  st.timer->expires_at(st.timer->expiry() + options_.ping_timeout);
  std::weak_ptr<EngineSession> ws = s;
  std::weak_ptr<EngineServer> weak = weak_from_this();
  st.timer->async_wait([weak, ws, gen](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    auto s = ws.lock();
    if (!self || !s) return;
    {
      std::lock_guard<std::mutex> lock(s->mu_);
      if (s->st_->closed || s->st_->timer_gen != gen) return;
    }
    self->end_session(s, "ping timeout");
  });
}

// The first caller wins and later ones return at the closed flag, so on_close runs once for a
// session. The caller may hold handler_mu_ but not mu_.
void EngineServer::end_session(const std::shared_ptr<EngineSession>& s, const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(s->mu_);
    auto& st = *s->st_;
    if (st.closed) return;
    st.closed = true;
    // Lowered while the session is still in order_, because open_session subtracts this count from
    // the list's size.
    if (st.closing) --closing_;
    // Makes a timer handler that is already queued do nothing, even if the cancel comes too late
    // for it.
    ++st.timer_gen;
    if (st.timer) {
      // Cancelling from another thread than the timer's: post it there.
      asio::post(timers_->ioc,
                 [t = std::shared_ptr<asio::steady_timer>(std::move(st.timer))] { t->cancel(); });
    }
    // A close packet ("1") tells a waiting client at once, instead of leaving its poll open.
    if (st.held_get) {
      net::Exchange held = std::move(*st.held_get);
      st.held_get.reset();
      held.respond(text_response(held.request(), http::status::ok, "1"));
    }
    st.queue.clear();
    if (st.ws.open()) st.ws.close();
    if (st.probe.open()) st.probe.close();
  }
  {
    // Removed before on_close, so the handler sees a session count without this session.
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(order_, s);
  }
  // Neither mutex is held here, so on_close may call back into the server or the session. Waiting
  // for handler_mu_ lets a handler running on another thread finish first.
  if (handlers_.on_close) {
    std::lock_guard<std::recursive_mutex> hl(s->handler_mu_);
    handlers_.on_close(s, reason);
  }
}

}  // namespace karvelt::lobby
