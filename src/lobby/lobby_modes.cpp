/*
 * Runs the lobby or a protocol test server without a window until a stop signal comes. Both modes
 * block SIGTERM and SIGINT first, build their server, announce the bound port and then park the
 * calling thread in sigwait. A start that throws is logged and ends the mode with 1; a signal ends
 * it with 0. The lobby mode leaves its teardown to the LobbyServer destructor, while the
 * conformance mode stops its parts by hand.
 */
#include "lobby/lobby_modes.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "common/log.h"
#include "lobby/lobby_server.h"
#include "net/server.h"

namespace karvelt {
namespace {

// Blocks SIGTERM and SIGINT in every thread made from now on; answers once either
// arrives.
sigset_t block_stop_signals() {
  // New threads inherit this mask, so it must be set before a server starts its own; otherwise the
  // signal's default action could end the process before any teardown.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void announce(unsigned short port) {
  std::cout << "KARVELT_LOBBY http://127.0.0.1:" << port << std::endl;
}

}  // namespace

int run_lobby_server_mode(const std::filesystem::path& base_folder, unsigned short port) {
  sigset_t set = block_stop_signals();
  LobbyOptions o;
  o.base_folder = base_folder;
  LobbyServer lobby(o);
  unsigned short bound = 0;
  try {
    bound = lobby.listen(port);
  } catch (const std::exception& e) {
    log_line(std::string("[LOBBY] ") + e.what());
    return 1;
  }
  announce(bound);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}

int run_socketio_conformance_mode(unsigned short port) {
  sigset_t set = block_stop_signals();
  lobby::EngineOptions eo;
  eo.ping_interval = std::chrono::milliseconds(300);
  eo.ping_timeout = std::chrono::milliseconds(200);
  eo.max_payload = 1000000;

  lobby::SioOptions so;
  so.engine = eo;
  so.connect_timeout = std::chrono::milliseconds(1000);
  auto emit_auth = [](const std::shared_ptr<lobby::SioSocket>& s, const json& auth) {
    s->emit("auth", json::array({auth}));
  };
  std::map<std::string, lobby::SioNamespace> namespaces;
  lobby::SioNamespace main;
  main.on_connect = emit_auth;
  main.on_event = [](const std::shared_ptr<lobby::SioSocket>& s, const std::string& event,
                     const json& args, std::optional<std::uint64_t> ack) {
    if (event == "message")
      s->emit("message-back", args);
    else if (event == "message-with-ack" && ack)
      s->ack(*ack, args);
  };
  namespaces["/"] = main;
  lobby::SioNamespace custom;
  custom.on_connect = emit_auth;
  namespaces["/custom"] = custom;
  auto sio = lobby::SioServer::create(so, std::move(namespaces));

  // Same timings as above; the separate path lets both servers share one route table.
  lobby::EngineOptions bare = eo;
  bare.path = "/engine.io/";
  lobby::EngineHandlers eh;
  eh.on_message = [](const std::shared_ptr<lobby::EngineSession>& s, std::string data,
                     bool binary) { s->send(std::move(data), binary); };
  auto engine = lobby::EngineServer::create(bare, std::move(eh));

  net::Routes routes;
  sio->add_routes(routes);
  engine->add_routes(routes);
  net::ServerOptions o;
  o.address = "127.0.0.1";
  o.port = port;
  o.threads = 3;
  net::Server server(o, routes);
  try {
    server.start();
  } catch (const std::exception& e) {
    log_line(std::string("[LOBBY] ") + e.what());
    return 1;
  }
  announce(server.port());
  int sig = 0;
  sigwait(&set, &sig);
  // The network stops before the two session layers are shut down, the same order as in the
  // LobbyServer destructor.
  server.stop();
  sio->shutdown();
  engine->shutdown();
  return 0;
}

}  // namespace karvelt
