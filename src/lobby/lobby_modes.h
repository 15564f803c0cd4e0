// The lobby's command-line modes for tests and benchmarks: no window, no bridge, no
// tunnel. Each prints "KARVELT_LOBBY http://127.0.0.1:PORT" once listening and runs
// until SIGTERM or SIGINT.
#pragma once

#include <filesystem>

namespace karvelt {

// --lobby-server: the lobby's routes and events; notifications go nowhere.
int run_lobby_server_mode(const std::filesystem::path& base_folder, unsigned short port);

// --socketio-conformance: Socket.IO at /socket.io/ (namespaces "/" and "/custom",
// echoes and acks) and a bare echoing Engine.IO server at /engine.io/, with the
// short timings the protocols' published test suites expect.
int run_socketio_conformance_mode(unsigned short port);

}  // namespace karvelt
