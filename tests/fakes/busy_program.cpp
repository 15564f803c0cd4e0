// A stand-in for a running old program: started from the installed executable's
// path, it just stays alive until a signal ends it, so its /proc/<pid>/exe names
// that path (a script's would name its shell).
#include <unistd.h>

int main() {
  for (;;) pause();
}
