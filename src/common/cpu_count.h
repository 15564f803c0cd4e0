// How many CPUs this process may run on: the size of its affinity mask
// (sched_getaffinity), which taskset, cgroups' cpusets and container limits
// narrow, unlike std::thread::hardware_concurrency(), which counts the machine's.
#pragma once

namespace karvelt {

// At least 1.
unsigned usable_cpu_count();

}  // namespace karvelt
