// GtkHost: WebKitGTK 4.1 windows behind the Host seam.
//
// Thread rules: the thread that calls make_gtk_host becomes the main thread and must
// be the one that calls run(); only it touches GTK, WebKit or a JSCValue. Every Host
// method may be called from any thread and marshals to the main thread, waiting for
// the answer where it returns one (evaluations and window calls give up after 10 s,
// dialogs wait for the user). Called on the main thread itself, evaluate_script
// starts the evaluation and answers at once.
//
// Bridge: each window's page calls
//   window.webkit.messageHandlers.karvelt.postMessage(JSON.stringify({op, args}))
// and gets a promise of the result as JSON text (member order kept), or a rejection
// with the error text for a bad call or an unknown operation. Calls run on the bridge
// executor (bridge/call_executor.h): a fixed pool, slow rows on a lane of their own,
// 503 when its queue is full. A document-start script sets window.__KARVELT_WINDOW__ (the
// window id) and window.__KARVELT_TRANSPORT__ = "native".
#pragma once

#include <memory>

#include "config/command_line.h"
#include "config/paths.h"
#include "platform/host.h"

namespace karvelt {

// Null when GTK cannot start (no display); the reason is logged.
std::unique_ptr<Host> make_gtk_host(const CommandLine& cl, const Paths& paths);

}  // namespace karvelt
