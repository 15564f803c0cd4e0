// The program's entry: brings the process up in its fixed order, opens the main
// window on the front page and hands control to the host's event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/command_line.h"
#include "config/paths.h"
#include "platform/host.h"
#include "platform/toolkit.h"

namespace karvelt {

// Makes the desktop host; supplied by the executable that links the GTK host.
using GuiHostFactory = std::function<std::unique_ptr<Host>(const CommandLine&, const Paths&)>;
// Makes the desktop's small-window toolkit: `own_loop` for the terminal download
// mode (no host loop runs; null without a display), else for windows beside the
// host's loop.
using GuiToolkitFactory = std::function<std::unique_ptr<Toolkit>(bool own_loop)>;

// Runs the program; returns its exit status.
int run_creator_app(int argc, char** argv, const GuiHostFactory& gui_factory,
                    const GuiToolkitFactory& gui_toolkit = {});

}  // namespace karvelt
