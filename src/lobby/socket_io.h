// A Socket.IO 5 server over the Engine.IO server (lobby/engine_io.h): namespaces,
// events with acknowledgements and binary attachments, the connect time-out.
//
// A broadcast encodes its packet once, copies the socket list under the lock and
// sends to each session after releasing it. Handlers run without any lock of this
// server held, per Engine.IO session one at a time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json_io.h"
#include "lobby/engine_io.h"

namespace karvelt::lobby {

class SioServer;

// One connection of one namespace.
class SioSocket {
 public:
  SioSocket(std::string id, std::string nsp, std::weak_ptr<EngineSession> session)
      : id_(std::move(id)), nsp_(std::move(nsp)), session_(std::move(session)) {}
  const std::string& id() const { return id_; }
  const std::string& nsp() const { return nsp_; }
  // An event with its arguments (a JSON list; json::binary values travel as
  // attachments).
  void emit(const std::string& event, const json& args) const;
  void ack(std::uint64_t id, const json& args) const;
  // Sends encoded packets (see encode_sio) as they are.
  void send_encoded(const std::vector<std::string>& parts) const;
  // Ends the whole Engine.IO session.
  void close_session() const;

 private:
  std::string id_;
  std::string nsp_;
  std::weak_ptr<EngineSession> session_;
};

struct SioNamespace {
  // Called after the CONNECT answer went out; `auth` is the CONNECT payload ({} when none).
  std::function<void(const std::shared_ptr<SioSocket>&, const json& auth)> on_connect;
  // An event: its name, its arguments (a list), the ack id when one was asked for.
  std::function<void(const std::shared_ptr<SioSocket>&, const std::string& event, const json& args,
                     std::optional<std::uint64_t> ack)>
      on_event;
  std::function<void(const std::shared_ptr<SioSocket>&, const std::string& reason)> on_disconnect;
};

struct SioOptions {
  EngineOptions engine;
  std::chrono::milliseconds connect_timeout{45000};
};

class SioServer : public std::enable_shared_from_this<SioServer> {
 public:
  // Namespaces are fixed at creation: "/" and any others.
  static std::shared_ptr<SioServer> create(SioOptions options,
                                           std::map<std::string, SioNamespace> namespaces);
  ~SioServer();

  void add_routes(net::Routes& routes) { engine_->add_routes(routes); }
  EngineServer& engine() { return *engine_; }

  // To every socket of the namespace.
  void broadcast(const std::string& nsp, const std::string& event, const json& args);
  // To the socket with this id in the namespace; false when there is none.
  bool send_to(const std::string& nsp, const std::string& socket_id, const std::string& event,
               const json& args);
  std::size_t socket_count(const std::string& nsp) const;
  void shutdown();

 private:
  struct Client;
  explicit SioServer(SioOptions options, std::map<std::string, SioNamespace> namespaces);
  void on_open(const std::shared_ptr<EngineSession>& s);
  void on_message(const std::shared_ptr<EngineSession>& s, std::string data, bool binary);
  void on_close(const std::shared_ptr<EngineSession>& s, const std::string& reason);
  void on_packet(const std::shared_ptr<EngineSession>& s, struct SioPacket packet);
  std::shared_ptr<Client> client(const std::shared_ptr<EngineSession>& s) const;

  SioOptions options_;
  std::map<std::string, SioNamespace> namespaces_;
  std::shared_ptr<EngineServer> engine_;
  mutable std::mutex mu_;
  std::map<const EngineSession*, std::shared_ptr<Client>> clients_;
  // Per namespace, its sockets in connection order.
  std::map<std::string, std::vector<std::shared_ptr<SioSocket>>> sockets_;
};

}  // namespace karvelt::lobby
