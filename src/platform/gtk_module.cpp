/*
 * Wraps the two factories in unmangled C functions that can be looked up by name in a loaded
 * module, and releases each unique_ptr so the raw pointer can cross.
 */
#include "platform/gtk_module.h"

#include "platform/gtk_host.h"
#include "platform/gtk_toolkit.h"

extern "C" {

__attribute__((visibility("default"))) karvelt::Host* karvelt_gtk_make_host(
    const karvelt::CommandLine& cl, const karvelt::Paths& paths) {
  return karvelt::make_gtk_host(cl, paths).release();
}

__attribute__((visibility("default"))) karvelt::Toolkit* karvelt_gtk_make_toolkit(int own_loop) {
  return karvelt::make_gtk_toolkit(own_loop ? karvelt::GtkLoop::kOwnLoop
                                            : karvelt::GtkLoop::kHostLoop)
      .release();
}
}
