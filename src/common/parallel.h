// Runs a loop's iterations on several threads: fn(0) .. fn(n - 1), each once, on up
// to `threads` threads, the caller's among them; returns when all are done. Work is
// handed out in chunks of `chunk` iterations, so uneven iterations balance out.
// Loops of fewer than two chunks run on the caller's thread alone.
//
// fn may take a second argument, the worker's number (0 .. threads - 1): each
// worker runs its iterations in ascending order, so per-worker state sees them
// sorted.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <type_traits>
#include <vector>

namespace karvelt {

// How many workers parallel_for(n, threads, chunk, ...) runs on: worker numbers
// stay below it, so per-worker state for a small loop stays small.
inline unsigned parallel_workers(size_t n, unsigned threads, size_t chunk) {
  if (chunk == 0) chunk = 1;
  if (threads <= 1 || n < 2 * chunk) return 1;
  return 1 + static_cast<unsigned>(std::min<size_t>(threads - 1, n / chunk));
}

template <typename F>
void parallel_for(size_t n, unsigned threads, size_t chunk, F&& fn) {
  if (chunk == 0) chunk = 1;
  auto call = [&](size_t i, unsigned worker) {
    if constexpr (std::is_invocable_v<F&, size_t, unsigned>)
      fn(i, worker);
    else
      fn(i);
  };
  if (threads <= 1 || n < 2 * chunk) {
    for (size_t i = 0; i < n; ++i) call(i, 0);
    return;
  }
  std::atomic<size_t> next{0};
  auto work = [&](unsigned worker) {
    for (;;) {
      size_t k = next.fetch_add(chunk);
      if (k >= n) return;
      for (size_t i = k; i < std::min(n, k + chunk); ++i) call(i, worker);
    }
  };
  std::vector<std::thread> pool;
  unsigned extra = static_cast<unsigned>(std::min<size_t>(threads - 1, n / chunk));
  pool.reserve(extra);
  for (unsigned t = 0; t < extra; ++t) pool.emplace_back(work, t + 1);
  work(0);
  for (std::thread& t : pool) t.join();
}

}  // namespace karvelt
