#include "common/memory.h"

#include <cstdlib>  // first: it says whether this is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace karvelt {

void use_system_memory_for_large_blocks() {
#if defined(__GLIBC__)
  // Setting the bound fixes it (the default adapts upwards to 32 MiB).
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace karvelt
