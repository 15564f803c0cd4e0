#include "app/creator_app.h"
#include "common/memory.h"

#ifdef KARVELT_HAVE_GTK
#include "platform/gtk_host.h"
#include "platform/gtk_toolkit.h"
#endif

int main(int argc, char** argv) {
  karvelt::use_system_memory_for_large_blocks();
  karvelt::GuiHostFactory gui;
  karvelt::GuiToolkitFactory toolkit;
#ifdef KARVELT_HAVE_GTK
  gui = [](const karvelt::CommandLine& cl, const karvelt::Paths& paths) {
    return karvelt::make_gtk_host(cl, paths);
  };
  toolkit = [](bool own_loop) {
    return karvelt::make_gtk_toolkit(own_loop ? karvelt::GtkLoop::kOwnLoop
                                              : karvelt::GtkLoop::kHostLoop);
  };
#endif
  return karvelt::run_creator_app(argc, argv, gui, toolkit);
}
