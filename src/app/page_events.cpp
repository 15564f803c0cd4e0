#include "app/page_events.h"

#include <utility>
#include <vector>

#include "bridge/script_literal.h"
#include "common/log.h"

namespace karvelt {

PageEvents::PageEvents(Host& host) : host_(host), worker_([this] { run(); }) {}

PageEvents::~PageEvents() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::string PageEvents::script(const std::string& name, const json& payload) {
  return "window.__karveltEvent && window.__karveltEvent(" + js_string_literal(name) + ", " +
         js_json_literal(payload) + ")";
}

void PageEvents::send(const std::string& name, const json& payload, const WindowId& only) {
  Item item{script(name, payload), only};
  bool log_drop = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    if (queue_.size() >= kMaxQueued) {
      queue_.pop_front();
      log_drop = !dropping_;
      dropping_ = true;
    } else if (queue_.empty()) {
      dropping_ = false;
    }
    queue_.push_back(std::move(item));
  }
  if (log_drop) log_line("[Karvelt] Seitenereignisse gestaut; die ältesten werden verworfen");
  cv_.notify_one();
}

void PageEvents::drain() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_cv_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void PageEvents::run() {
  for (;;) {
    Item item;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) {
        idle_cv_.notify_all();
        return;  // stopping, nothing left
      }
      item = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    // No lock of ours is held while a window evaluates: evaluation waits for the UI
    // thread. A window that cannot run it (closing, not loaded) misses the event.
    std::vector<WindowId> windows = host_.open_windows();
    for (const WindowId& id : windows)
      if (item.only.empty() || id == item.only) host_.evaluate_script(id, item.script);
    {
      std::lock_guard<std::mutex> lock(mu_);
      busy_ = false;
      if (queue_.empty()) idle_cv_.notify_all();
    }
  }
}

}  // namespace karvelt
