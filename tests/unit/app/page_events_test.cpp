#include "app/page_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace karvelt {
namespace {

// A host that records what each window evaluated; windows come and go on request,
// and an evaluation can be made to wait (a busy UI thread).
class RecordingHost : public Host {
 public:
  void create_window(WindowSpec spec) override {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(spec.id);
  }
  EvalResult evaluate_script(const WindowId& id, const std::string& script) override {
    while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> lock(mu);
    scripts[id].push_back(script);
    return {};
  }
  bool close_window(const WindowId& id) override {
    std::lock_guard<std::mutex> lock(mu);
    std::erase(order, id);
    return true;
  }
  std::vector<WindowId> open_windows() override {
    std::lock_guard<std::mutex> lock(mu);
    return order;
  }
  std::optional<std::vector<std::string>> show_dialog(const DialogSpec&) override {
    return std::nullopt;
  }
  int run(std::function<void()>) override { return 0; }
  void quit() override {}

  void open(const WindowId& id) {
    WindowSpec spec;
    spec.id = id;
    create_window(std::move(spec));
  }

  std::vector<std::string> of(const WindowId& id) {
    std::lock_guard<std::mutex> lock(mu);
    return scripts[id];
  }

  std::mutex mu;
  std::vector<WindowId> order;
  std::map<WindowId, std::vector<std::string>> scripts;
  std::atomic<bool> hold{false};
};

TEST(PageEvents, ScriptCallsThePageFunctionWithEscapedLiterals) {
  struct Case {
    std::string name;
    json payload;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"setting-changed", json{{"key", "lang"}, {"value", "en"}},
       R"(window.__karveltEvent && window.__karveltEvent("setting-changed", {"key":"lang","value":"en"}))"},
      {"library-changed",
       json{{"changes", json::array({json{{"kind", "written"}, {"path", "npcs/</script>.md"}}})}},
       R"(window.__karveltEvent && window.__karveltEvent("library-changed", {"changes":[{"kind":"written","path":"npcs/\x3C/script>.md"}]}))"},
      {"a\"b", json("line\nbreak\u2028end"),
       R"(window.__karveltEvent && window.__karveltEvent("a\"b", "line\nbreak\u2028end"))"},
  };
  for (const Case& c : cases) EXPECT_EQ(PageEvents::script(c.name, c.payload), c.want) << c.name;
}

TEST(PageEvents, EveryOpenWindowGetsEveryEventInOrder) {
  RecordingHost host;
  host.open("main");
  host.open("viewer-1");
  PageEvents events(host);
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&events, t] {
      for (int i = 0; i < kEach; ++i)
        events.send("setting-changed", json{{"key", "t"}, {"value", t * 1000 + i}});
    });
  }
  for (auto& s : senders) s.join();
  events.drain();
  std::vector<std::string> main_scripts = host.of("main");
  ASSERT_EQ(main_scripts.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(host.of("viewer-1"), main_scripts)
      << "both windows see the same events in the same order";
  // Each sender's events keep their order.
  for (int t = 0; t < kThreads; ++t) {
    int last = -1;
    for (const std::string& s : main_scripts) {
      size_t at = s.find("\"value\":");
      int v = std::stoi(s.substr(at + 8));
      if (v / 1000 != t) continue;
      EXPECT_GT(v, last);
      last = v;
    }
  }
}

TEST(PageEvents, AnEventForOneWindowReachesOnlyThatOne) {
  RecordingHost host;
  host.open("main");
  host.open("viewer-1");
  PageEvents events(host);
  events.send("window-opened", json{{"id", "viewer-1"}}, "main");
  events.send("window-opened", json{{"id", "viewer-2"}}, "gone");
  events.drain();
  EXPECT_EQ(host.of("main").size(), 1u);
  EXPECT_TRUE(host.of("viewer-1").empty());
}

TEST(PageEvents, SendNeverWaitsForABusyWindowAndWindowsAreTakenAtDelivery) {
  RecordingHost host;
  host.open("main");
  PageEvents events(host);
  host.hold = true;
  auto start = std::chrono::steady_clock::now();
  events.send("library-changed", json{{"changes", json::array()}});
  events.send("library-changed", json{{"changes", json::array()}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  host.open("viewer-1");  // open before the second event is delivered
  host.hold = false;
  events.drain();
  EXPECT_EQ(host.of("main").size(), 2u);
  EXPECT_GE(host.of("viewer-1").size(), 1u);
}

TEST(PageEvents, AStalledHostDropsTheOldestBeyondTheBound) {
  RecordingHost host;
  host.open("main");
  PageEvents events(host);
  host.hold = true;
  events.send("first", json(0));  // taken by the worker, waits in evaluate
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (size_t i = 0; i < PageEvents::kMaxQueued + 10; ++i) events.send("n", json(i));
  host.hold = false;
  events.drain();
  std::vector<std::string> got = host.of("main");
  ASSERT_EQ(got.size(), PageEvents::kMaxQueued + 1);
  EXPECT_EQ(got.front(), PageEvents::script("first", json(0)));
  EXPECT_EQ(got[1], PageEvents::script("n", json(10))) << "the ten oldest queued ones were dropped";
  EXPECT_EQ(got.back(), PageEvents::script("n", json(PageEvents::kMaxQueued + 9)));
}

TEST(PageEvents, TheDestructorDeliversWhatIsQueued) {
  RecordingHost host;
  host.open("main");
  {
    PageEvents events(host);
    for (int i = 0; i < 20; ++i) events.send("n", json(i));
  }
  EXPECT_EQ(host.of("main").size(), 20u);
}

}  // namespace
}  // namespace karvelt
