// The desktop host as a module of its own: WebKitGTK and GTK (and the libraries they
// pull in, some 40 MB of them touched at load) are loaded only when a window is about
// to open, not by every start of the program. The server modes (`--lobby-server`,
// `--socketio-conformance`, `--headless`) never load them.
//
// The module is built beside the executable and carried inside it (the bundle stays
// one executable, nothing to find at run time); main.cpp loads it from an anonymous
// memory file on first use. The module's code calls back into the executable, which
// exports its `karvelt::` symbols for that.
#pragma once

#include "config/command_line.h"
#include "config/paths.h"
#include "platform/host.h"
#include "platform/toolkit.h"

extern "C" {
// Ownership of the answer passes to the caller; null where make_gtk_toolkit answers
// null.
karvelt::Host* karvelt_gtk_make_host(const karvelt::CommandLine& cl, const karvelt::Paths& paths);
karvelt::Toolkit* karvelt_gtk_make_toolkit(int own_loop);
}
