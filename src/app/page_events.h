// PageEvents: the back end's events for the pages, delivered to every open window as
//   window.__karveltEvent && window.__karveltEvent("<name>", <payload>)
// (or in one window, for an event only it has use for). The names: "library-changed" ({"changes":
// [{"kind", "path"}]}, paths relative to the library root), "setting-changed" ({"key", "value"})
// and "window-opened"
// ({"id", "kind"}). The name and every text of the payload are JS literals
// (bridge/script_literal.h), so no value can end them early.
//
// Thread rule: send() may be called from any thread, also from a library listener:
// it only queues the script and returns. One worker thread of this object evaluates
// the scripts in order, window by window, so no caller ever waits for a UI thread and
// no lock is held while a window evaluates. The queue is bounded; when a stalled
// host lets it fill up, the oldest events are dropped (logged once per stall).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "common/json_io.h"
#include "platform/host.h"

namespace karvelt {

class PageEvents {
 public:
  static constexpr std::size_t kMaxQueued = 1024;

  explicit PageEvents(Host& host);
  PageEvents(const PageEvents&) = delete;
  PageEvents& operator=(const PageEvents&) = delete;
  // Delivers what is queued, then stops the worker.
  ~PageEvents();

  // The script that announces one event.
  static std::string script(const std::string& name, const json& payload);

  // Queues the event for every window open when it is delivered, or for the window
  // `only` alone when one is named.
  void send(const std::string& name, const json& payload, const WindowId& only = {});

  // Waits until everything queued so far has been delivered (tests).
  void drain();

 private:
  void run();

  Host& host_;
  std::mutex mu_;
  std::condition_variable cv_;       // the worker waits for work
  std::condition_variable idle_cv_;  // drain() waits for an empty queue
  struct Item {
    std::string script;
    WindowId only;  // empty: every window
  };
  std::deque<Item> queue_;
  bool busy_ = false;  // the worker is delivering a script
  bool stopping_ = false;
  bool dropping_ = false;  // a stall is being logged
  std::thread worker_;
};

}  // namespace karvelt
