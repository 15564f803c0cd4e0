// Where bridge calls run, for both hosts: a fixed pool of threads in two lanes with
// a bounded queue each. No thread is started per call or per connection.
//
// Quick lane: everything that answers from memory or disk. Slow lane: rows the
// catalogue marks slow (AI, downloads, ZIP export, file dialogs), so a quick call
// never waits behind a two-minute AI request, and many slow calls cannot occupy
// every thread. A full queue refuses the call (503 busy, a rejected promise in the
// page) instead of letting it pile up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/catalogue.h"
#include "bridge/dispatcher.h"

namespace karvelt {

struct CallExecutorOptions {
  unsigned quick_threads = 4;
  unsigned slow_threads = 8;
  std::size_t quick_queue = 4096;  // calls waiting for a thread, beyond those running
  std::size_t slow_queue = 128;
};

class CallExecutor {
 public:
  explicit CallExecutor(CallExecutorOptions options = {});
  // Refuses new calls, drops the waiting ones, waits for the running ones.
  ~CallExecutor();
  CallExecutor(const CallExecutor&) = delete;
  CallExecutor& operator=(const CallExecutor&) = delete;

  // Queues `job` on `lane`. false: the lane's queue is full, it has no thread, or the
  // executor is stopping; `job` is then dropped unrun. A job's exception is logged.
  bool submit(Lane lane, std::function<void()> job);

  void stop();
  unsigned thread_count() const;

 private:
  struct Pool {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    std::vector<std::thread> threads;
    std::size_t limit = 0;
    bool stopping = false;
  };
  void start(Pool& pool, unsigned threads, const char* name);
  static void work(Pool& pool);

  Pool quick_;
  Pool slow_;
};

// Lets a caller's own threads run quick calls themselves, at most `slots` at a time
// (the headless host's I/O threads, one of which always stays free for the
// network): a quick call then costs no hand-over to a worker and back. A call that
// finds no free slot goes to the executor as usual.
class InlineSlots {
 public:
  explicit InlineSlots(int slots) : free_(slots) {}
  // Runs `fn` here and answers true when a slot is free; false, without running it,
  // otherwise.
  template <class Fn>
  bool run(Fn&& fn) {
    int n = free_.load();
    do {
      if (n <= 0) return false;
    } while (!free_.compare_exchange_weak(n, n - 1));
    struct Give {
      std::atomic<int>& f;
      ~Give() { f.fetch_add(1); }
    } give{free_};
    fn();
    return true;
  }

 private:
  std::atomic<int> free_;
};

// A call in POST form (the operation known from the address): runs on the
// operation's lane (quick ones here when `here` has a free slot); `done` gets the
// dispatcher's reply on the thread that ran it, or at once on this thread when the
// call is refused (503).
void submit_call(CallExecutor& executor, std::shared_ptr<BridgeObject> object, std::string window,
                 std::string op, std::string args_json, std::function<void(BridgeReply)> done,
                 InlineSlots* here = nullptr);

// A call in message form (the socket, the desktop window): `done` gets the reply
// envelope {"id", "status", "body"}. Small messages are parsed on this thread to
// find their lane; large ones (images, screenshots) on the quick lane, so the
// caller's thread (an I/O thread, the UI thread) never parses megabytes. Only small
// calls run in `here`'s slots.
void submit_message(CallExecutor& executor, std::shared_ptr<BridgeObject> object,
                    std::string window, std::string message,
                    std::function<void(std::string envelope)> done, InlineSlots* here = nullptr);

}  // namespace karvelt
