/*
 * Runs Socket.IO namespaces on top of Engine.IO sessions. Session messages enter at on_message,
 * which gathers a binary packet with its attachments, and go on to on_packet, which joins or
 * leaves namespaces and calls their callbacks. Outgoing events are encoded first and then sent
 * through the session, which a socket holds only weakly. The maps clients_ (by session) and
 * sockets_ (by namespace) describe the same sockets and change together under mu_. That mutex is
 * released before callbacks and sends, so a callback may call broadcast or send_to.
 */
#include "lobby/socket_io.h"

#include "common/log.h"
#include "common/random_token.h"
#include "lobby/packets.h"

namespace karvelt::lobby {

// What is kept for one session. The members sockets and ever_connected are used under mu_; pending
// and buffers are used without it, so the messages of one session must be delivered one at a time.
struct SioServer::Client {
  std::map<std::string, std::shared_ptr<SioSocket>> sockets;  // by namespace
  std::optional<SioPacket> pending;  // a binary packet waiting for its attachments
  std::vector<std::string> buffers;
  // Stays true after the client leaves its namespaces, so the connect timeout does not end a
  // session that joined once.
  bool ever_connected = false;
};

namespace {

// An array in args is spread into separate arguments: event "x" with [1,2] becomes ["x",1,2], and
// with 5 it becomes ["x",5]. To send a list as one argument, wrap it: [[1,2]]. For an ack the
// event name is unused and the data is the argument list alone.
std::vector<std::string> encode_event(const std::string& nsp, const std::string& event,
                                      const json& args,
                                      std::optional<std::uint64_t> id = std::nullopt,
                                      bool ack = false) {
  SioPacket p;
  p.type = ack ? SioType::kAck : SioType::kEvent;
  p.nsp = nsp;
  p.id = id;
  if (ack) {
    p.data = args.is_array() ? args : json::array({args});
  } else {
    p.data = json::array({event});
    if (args.is_array())
      for (const auto& a : args) p.data.push_back(a);
    else
      p.data.push_back(args);
  }
  return encode_sio(p);
}

void send_parts(EngineSession& s, const std::vector<std::string>& parts) {
  std::vector<std::pair<std::string, bool>> messages;
  messages.reserve(parts.size());
  // Part 0 is the text and the later ones are binary attachments. They go out in one call because
  // attachments belong directly behind the text that announces them.
  for (std::size_t i = 0; i < parts.size(); ++i) messages.emplace_back(parts[i], i > 0);
  s.send_all(messages);
}

}  // namespace

void SioSocket::emit(const std::string& event, const json& args) const {
  send_encoded(encode_event(nsp_, event, args));
}

void SioSocket::ack(std::uint64_t id, const json& args) const {
  send_encoded(encode_event(nsp_, {}, args, id, true));
}

void SioSocket::send_encoded(const std::vector<std::string>& parts) const {
  // When the session is gone the event is dropped without a sign to the caller.
  if (auto s = session_.lock()) send_parts(*s, parts);
}

void SioSocket::close_session() const {
  if (auto s = session_.lock()) s->close();
}

std::shared_ptr<SioServer> SioServer::create(SioOptions options,
                                             std::map<std::string, SioNamespace> namespaces) {
  auto server =
      std::shared_ptr<SioServer>(new SioServer(std::move(options), std::move(namespaces)));
  // The handlers hold the server weakly, because the server owns the engine they are given to;
  // strong pointers would form a cycle that keeps both alive.
  std::weak_ptr<SioServer> weak = server;
  EngineHandlers h;
  h.on_open = [weak](const std::shared_ptr<EngineSession>& s) {
    if (auto self = weak.lock()) self->on_open(s);
  };
  h.on_message = [weak](const std::shared_ptr<EngineSession>& s, std::string data, bool binary) {
    if (auto self = weak.lock()) self->on_message(s, std::move(data), binary);
  };
  h.on_close = [weak](const std::shared_ptr<EngineSession>& s, const std::string& reason) {
    if (auto self = weak.lock()) self->on_close(s, reason);
  };
  server->engine_ = EngineServer::create(server->options_.engine, std::move(h));
  return server;
}

SioServer::SioServer(SioOptions options, std::map<std::string, SioNamespace> namespaces)
    : options_(std::move(options)), namespaces_(std::move(namespaces)) {}

// By now the weak pointers no longer lock, so engine handlers called during this shutdown do
// nothing and no on_disconnect callback runs from here.
SioServer::~SioServer() { shutdown(); }

void SioServer::shutdown() {
  if (engine_) engine_->shutdown();
}

// Answers a shared pointer, so the record outlives a concurrent on_close that erases it from the
// map. Null means the session is unknown or already closed.
std::shared_ptr<SioServer::Client> SioServer::client(
    const std::shared_ptr<EngineSession>& s) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = clients_.find(s.get());
  return it == clients_.end() ? nullptr : it->second;
}

void SioServer::on_open(const std::shared_ptr<EngineSession>& s) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    clients_[s.get()] = std::make_shared<Client>();
  }
  // A session that joins no namespace in time is ended.
  std::weak_ptr<EngineSession> ws = s;
  std::weak_ptr<SioServer> weak = weak_from_this();
  engine_->after(options_.connect_timeout, [weak, ws] {
    auto self = weak.lock();
    auto s = ws.lock();
    if (!self || !s) return;
    auto c = self->client(s);
    bool connected;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      connected = c && c->ever_connected;
    }
    // Called after mu_ is released, since on_close locks the same mutex. A missing record means
    // that the session has already ended.
    if (c && !connected) s->close();
  });
}

void SioServer::on_message(const std::shared_ptr<EngineSession>& s, std::string data, bool binary) {
  auto c = client(s);
  if (!c) return;
  if (binary) {
    if (!c->pending) return s->close();  // an attachment nobody announced
    c->buffers.push_back(std::move(data));
    // With two attachments announced, the first returns here and the second completes the packet.
    if (c->buffers.size() < c->pending->attachments) return;
    SioPacket p = std::move(*c->pending);
    // The pending state is cleared before dispatch, so the next text message is accepted again.
    c->pending.reset();
    std::vector<std::string> buffers;
    buffers.swap(c->buffers);
    if (!attach_binaries(p, std::move(buffers))) return s->close();
    return on_packet(s, std::move(p));
  }
  if (c->pending) return s->close();  // text while attachments are due
  auto p = decode_sio(data);
  if (!p) return s->close();
  if (p->attachments > 0) {
    c->pending = std::move(*p);
    return;
  }
  // A count of zero, as in "50-[...]", means no binary message will follow, so the packet is
  // completed at once with an empty list.
  if (p->type == SioType::kBinaryEvent || p->type == SioType::kBinaryAck) {
    attach_binaries(*p, {});
  }
  on_packet(s, std::move(*p));
}

void SioServer::on_packet(const std::shared_ptr<EngineSession>& s, SioPacket p) {
  auto c = client(s);
  if (!c) return;
  auto ns = namespaces_.find(p.nsp);
  switch (p.type) {
    case SioType::kConnect: {
      if (ns == namespaces_.end()) {
        SioPacket err;
        err.type = SioType::kConnectError;
        err.nsp = p.nsp;
        err.data = json{{"message", "Invalid namespace"}};
        // The session stays open and the client may try another namespace, but ever_connected is
        // not set, so the connect timeout still applies.
        send_parts(*s, encode_sio(err));
        return;
      }
      std::shared_ptr<SioSocket> sock;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The test and the insertion share one lock, so a repeated CONNECT cannot create a second
        // socket for the namespace. It gets no answer.
        if (c->sockets.count(p.nsp)) return;  // already connected there
        sock = std::make_shared<SioSocket>(random_hex(10), p.nsp, s);
        c->sockets[p.nsp] = sock;
        c->ever_connected = true;
        sockets_[p.nsp].push_back(sock);
      }
      SioPacket ok;
      ok.type = SioType::kConnect;
      ok.nsp = p.nsp;
      ok.data = json{{"sid", sock->id()}};
      // The sid goes out before on_connect runs, so events that callback emits to the socket
      // follow the confirmation.
      send_parts(*s, encode_sio(ok));
      if (ns->second.on_connect)
        ns->second.on_connect(sock, p.data.is_object() ? p.data : json::object());
      return;
    }
    case SioType::kDisconnect: {
      std::shared_ptr<SioSocket> sock;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = c->sockets.find(p.nsp);
        if (it == c->sockets.end()) return;
        sock = it->second;
        // Only this namespace is left; the session and its other sockets stay. With the socket
        // removed here, on_close will not find it and report the disconnect again.
        c->sockets.erase(it);
        std::erase(sockets_[p.nsp], sock);
      }
      if (ns != namespaces_.end() && ns->second.on_disconnect)
        ns->second.on_disconnect(sock, "client namespace disconnect");
      return;
    }
    case SioType::kEvent:
    case SioType::kBinaryEvent: {
      std::shared_ptr<SioSocket> sock;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = c->sockets.find(p.nsp);
        if (it != c->sockets.end()) sock = it->second;
      }
      if (!sock) return;  // an event for a namespace this client has not joined
      if (ns == namespaces_.end() || !ns->second.on_event) return;
      // The name is element 0 and the others become the arguments: ["chat","hi"] calls on_event
      // with "chat" and ["hi"]. The ack id is only passed along, so a handler that wants to answer
      // calls ack on the socket itself.
      std::string name = p.data[0].get<std::string>();
      json args = json::array();
      for (std::size_t i = 1; i < p.data.size(); ++i) args.push_back(std::move(p.data[i]));
      ns->second.on_event(sock, name, args, p.id);
      return;
    }
    case SioType::kAck:
    case SioType::kBinaryAck:
      return;  // this server asks for no acknowledgements
    case SioType::kConnectError:
      return s->close();  // only a server sends these
  }
}

// Removes the session from both maps first and then reports each socket, so a callback that
// broadcasts or counts no longer meets the closed ones. A second call finds no record and returns.
void SioServer::on_close(const std::shared_ptr<EngineSession>& s, const std::string& reason) {
  std::shared_ptr<Client> c;
  std::vector<std::shared_ptr<SioSocket>> gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = clients_.find(s.get());
    if (it == clients_.end()) return;
    c = it->second;
    clients_.erase(it);
    for (auto& [nsp, sock] : c->sockets) {
      std::erase(sockets_[nsp], sock);
      gone.push_back(sock);
    }
    c->sockets.clear();
  }
  for (auto& sock : gone) {
    auto ns = namespaces_.find(sock->nsp());
    if (ns != namespaces_.end() && ns->second.on_disconnect) ns->second.on_disconnect(sock, reason);
  }
}

// Encodes once for all receivers and sends to a copy of the list, so a socket that joins after the
// copy misses the event. Overlapping broadcasts may reach sockets in different orders; callers
// that need an order must serialise their calls.
void SioServer::broadcast(const std::string& nsp, const std::string& event, const json& args) {
  std::vector<std::string> parts = encode_event(nsp, event, args);
  std::vector<std::shared_ptr<SioSocket>> targets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sockets_.find(nsp);
    if (it != sockets_.end()) targets = it->second;
  }
  for (const auto& sock : targets) sock->send_encoded(parts);
}

bool SioServer::send_to(const std::string& nsp, const std::string& socket_id,
                        const std::string& event, const json& args) {
  std::shared_ptr<SioSocket> target;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sockets_.find(nsp);
    if (it != sockets_.end())
      for (const auto& sock : it->second)
        if (sock->id() == socket_id) target = sock;
  }
  if (!target) return false;
  // The true below means that the socket was found, not that the event arrived: emit drops it when
  // the session is gone.
  target->emit(event, args);
  return true;
}

std::size_t SioServer::socket_count(const std::string& nsp) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sockets_.find(nsp);
  return it == sockets_.end() ? 0 : it->second.size();
}

}  // namespace karvelt::lobby
