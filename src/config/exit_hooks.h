// Work that must run when the process ends in an orderly way: after the event loop
// has ended and at the end of installation mode (stopping the Ollama server).
#pragma once

#include <functional>

namespace karvelt {

void add_exit_hook(std::function<void()> hook);

// Runs the hooks once, newest first; later calls do nothing.
void run_exit_hooks();

// Runs the hooks, flushes standard output and ends the process with `status`
// without running static destructors, which background threads may still need.
[[noreturn]] void exit_process(int status);

}  // namespace karvelt
