/*
 * Keeps a process-wide list of callbacks behind a mutex and runs them in reverse order of
 * registration when the process ends.
 */
#include "config/exit_hooks.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <vector>

namespace karvelt {
namespace {

// Function-local statics are built on first use, so hooks can be added even during static
// initialisation.
std::mutex& hooks_mu() {
  static std::mutex mu;
  return mu;
}
std::vector<std::function<void()>>& hooks() {
  static std::vector<std::function<void()>> h;
  return h;
}

}  // namespace

void add_exit_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(hooks_mu());
  hooks().push_back(std::move(hook));
}

void run_exit_hooks() {
  std::vector<std::function<void()>> todo;
  {
    // Swapping the list out lets hooks run without the lock; one that calls add_exit_hook() would
    // otherwise deadlock.
    std::lock_guard<std::mutex> lock(hooks_mu());
    todo.swap(hooks());
  }
  for (auto it = todo.rbegin(); it != todo.rend(); ++it) {
    try {
      (*it)();
    } catch (...) {
    }
  }
}

void exit_process(int status) {
  run_exit_hooks();
  // _exit() does not flush stdio buffers, so unwritten output would be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace karvelt
