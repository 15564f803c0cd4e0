// The headless host's test hooks (karvelt --headless --test-hooks), routes the
// application registers on the host so tests can watch and steer it:
//   GET  /test/windows              [{id, title, page, scripts}] of the open windows
//   POST /test/windows/<id>/close   the closing event as the user's close would raise
//                                   it: true/false
//   POST /test/dialogs              queues answers for the next file dialogs (a JSON
//                                   list of: a path, a list of paths, or null for cancel)
//   GET  /test/dialogs              the dialogs shown so far
//   GET  /test/tool-windows         the small windows' records (download, installation)
//   POST /test/tool-windows/<id>/close  closes one as the user would: true/false
//   POST /test/eval-delay           milliseconds every script evaluation waits (a JSON number)
#pragma once

#include "lobby/lobby_server.h"
#include "platform/headless_host.h"
#include "platform/toolkit_headless.h"

namespace karvelt {

void add_test_hooks(HeadlessHost& host, HeadlessToolkit* toolkit);

//   POST /test/lobby/start          {"port": N} (optional): starts the lobby for the main
//                                   window, answers {"url", "port"}
//   POST /test/lobby/stop           stops it
void add_lobby_test_hooks(HeadlessHost& host, LobbyServer& lobby);

}  // namespace karvelt
