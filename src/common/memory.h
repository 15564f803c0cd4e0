// Handing memory back to the system after work that used much of it for a while
// (the first index build, a listing, a ZIP export): the C library keeps freed
// blocks in its per-thread arenas, where they count as the process's memory.
#pragma once

namespace karvelt {

// Large blocks (from about a megabyte) are taken from the system and given back
// when freed, instead of the C library raising that bound as it goes: a large
// bridge answer, once sent, no longer stays behind in the memory of the thread
// that made it. Called once at start.
void use_system_memory_for_large_blocks();

// Gives the free memory of every arena back to the system.
void release_free_memory();

}  // namespace karvelt
