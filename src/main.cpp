#include "app/creator_app.h"
#include "common/memory.h"

#ifdef KARVELT_HAVE_GTK
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "common/log.h"
#include "platform/gtk_module.h"

// The desktop module's bytes, placed in the executable by the build
// (gtk_module_blob.cpp); see platform/gtk_module.h.
extern "C" const unsigned char karvelt_gtk_module_start[];
extern "C" const unsigned char karvelt_gtk_module_end[];

namespace {

// Loads the desktop module once, on the first window or small window the program
// opens. Null (with a log line) when it cannot be loaded; the caller then behaves as
// without a display.
void* gtk_module() {
  static void* handle = []() -> void* {
    int fd = memfd_create("karvelt-gtk", MFD_CLOEXEC);
    if (fd < 0) {
      karvelt::log_line("[Karvelt] desktop module: no memory file");
      return nullptr;
    }
    const unsigned char* p = karvelt_gtk_module_start;
    while (p < karvelt_gtk_module_end) {
      ssize_t n = write(fd, p, static_cast<std::size_t>(karvelt_gtk_module_end - p));
      if (n <= 0) {
        close(fd);
        karvelt::log_line("[Karvelt] desktop module: could not be written");
        return nullptr;
      }
      p += n;
    }
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    close(fd);  // the mapping stays
    if (!h) karvelt::log_line(std::string("[Karvelt] desktop module: ") + dlerror());
    return h;
  }();
  return handle;
}

template <typename Fn>
Fn gtk_entry(const char* name) {
  void* h = gtk_module();
  return h ? reinterpret_cast<Fn>(dlsym(h, name)) : nullptr;
}

}  // namespace
#endif

int main(int argc, char** argv) {
  karvelt::use_system_memory_for_large_blocks();
  karvelt::GuiHostFactory gui;
  karvelt::GuiToolkitFactory toolkit;
#ifdef KARVELT_HAVE_GTK
  gui = [](const karvelt::CommandLine& cl,
           const karvelt::Paths& paths) -> std::unique_ptr<karvelt::Host> {
    auto make = gtk_entry<decltype(&karvelt_gtk_make_host)>("karvelt_gtk_make_host");
    return std::unique_ptr<karvelt::Host>(make ? make(cl, paths) : nullptr);
  };
  toolkit = [](bool own_loop) -> std::unique_ptr<karvelt::Toolkit> {
    auto make = gtk_entry<decltype(&karvelt_gtk_make_toolkit)>("karvelt_gtk_make_toolkit");
    return std::unique_ptr<karvelt::Toolkit>(make ? make(own_loop ? 1 : 0) : nullptr);
  };
#endif
  return karvelt::run_creator_app(argc, argv, gui, toolkit);
}
