#include "app/creator_app.h"

#ifdef KARVELT_HAVE_GTK
#include "platform/gtk_host.h"
#endif

int main(int argc, char** argv) {
  karvelt::GuiHostFactory gui;
#ifdef KARVELT_HAVE_GTK
  gui = [](const karvelt::CommandLine& cl, const karvelt::Paths& paths) {
    return karvelt::make_gtk_host(cl, paths);
  };
#endif
  return karvelt::run_creator_app(argc, argv, gui);
}
