// GtkToolkit: the small-window toolkit over GTK 3.
//
// Two ways to run, chosen when it is made:
//   kHostLoop  the desktop host's GTK loop runs on the main thread; open_window is
//              called from other threads, the window is made there and
//              wait_closed() waits for it to close;
//   kOwnLoop   no loop runs yet (the terminal download mode); open_window and
//              wait_closed() are called on the thread that made the toolkit, and
//              wait_closed() runs GTK's loop until the window closes.
#pragma once

#include <memory>

#include "platform/toolkit.h"

namespace karvelt {

enum class GtkLoop { kHostLoop, kOwnLoop };

// kOwnLoop initialises GTK and answers null when there is no display; kHostLoop
// assumes the host has done so.
std::unique_ptr<Toolkit> make_gtk_toolkit(GtkLoop loop);

}  // namespace karvelt
