/*
 * Exercises the headless toolkit, which keeps each window as a JSON record instead of drawing it.
 * The tests open a window from one shared spec, change it through the returned handle, close it
 * through the handle's timer or through the toolkit, and then compare the records, the history and
 * the observer's changes with fixed values.
 */
#include "platform/toolkit_headless.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace karvelt {
namespace {
using namespace std::chrono_literals;

ToolWindowSpec spec(int w, int h) {
  ToolWindowSpec s;
  s.title = "T";
  s.width = w;
  s.height = h;
  ToolWidget label;
  label.name = "status";
  label.text = "a";
  ToolWidget bar;
  bar.kind = ToolWidget::Kind::kProgress;
  bar.name = "bar";
  bar.maximum = 100;
  s.widgets = {label, bar};
  return s;
}

TEST(HeadlessToolkit, CentresWithHalvesRoundedDown) {
  struct Case {
    int sw, sh, w, h, x, y;
  };
  // The odd sizes in the last case come out as 512 - 200 = 312 and 384 - 75 = 309 when each half
  // is rounded down.
  for (Case c : {Case{1920, 1080, 400, 150, 760, 465}, Case{1366, 768, 400, 150, 483, 309},
                 Case{1025, 769, 401, 151, 312, 309}}) {
    HeadlessToolkit tools(c.sw, c.sh);
    tools.open_window(spec(c.w, c.h));
    json r = tools.records()[0];
    EXPECT_EQ(r["x"], c.x) << c.sw;
    EXPECT_EQ(r["y"], c.y) << c.sh;
  }
}

TEST(HeadlessToolkit, RecordsChangesUntilClosed) {
  HeadlessToolkit tools;
  std::vector<json> seen;
  tools.set_observer([&](const json& change) { seen.push_back(change); });
  auto win = tools.open_window(spec(400, 150));
  win->set_value("bar", 250);  // clamped to the maximum
  win->set_value("bar", -3);   // and to zero
  win->set_text("status", "b", "red");
  win->set_text("status", "c");   // the colour stays
  win->set_text("nothing", "x");  // unknown widgets are ignored
  win->set_value("status", 5);    // so is a value for a label
  EXPECT_FALSE(win->closed());
  // Taken before close_after, so the measured time can't be shorter than the delay itself.
  auto started = std::chrono::steady_clock::now();
  win->close_after(50ms);
  win->wait_closed();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  EXPECT_TRUE(win->closed());
  win->set_text("status", "after");  // too late: ignored
  EXPECT_FALSE(tools.close(1)) << "already closed";

  json r = tools.records()[0];
  EXPECT_EQ(r["open"], false);
  EXPECT_EQ(r["widgets"][0]["text"], "c");
  EXPECT_EQ(r["widgets"][0]["color"], "red");
  EXPECT_EQ(r["widgets"][1]["value"], 0);
  // Ignored calls leave no entry, clamped values appear as stored, and the second text change
  // carries the colour kept from the first.
  json expected = json::array({{{"event", "opened"}},
                               {{"widget", "bar"}, {"value", 100}},
                               {{"widget", "bar"}, {"value", 0}},
                               {{"widget", "status"}, {"text", "b"}, {"color", "red"}},
                               {{"widget", "status"}, {"text", "c"}, {"color", "red"}},
                               {{"event", "closed"}}});
  EXPECT_EQ(r["history"], expected);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen.front()["event"], "opened");
  EXPECT_EQ(seen.back()["event"], "closed");
  // The observer's copy names the window; the history entries above do not.
  EXPECT_EQ(seen.back()["window"], 1);
}

TEST(HeadlessToolkit, UserCloseWakesTheWaiter) {
  HeadlessToolkit tools;
  auto win = tools.open_window(spec(10, 10));
  std::thread user([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(tools.close(1));
  });
  // Blocks until the other thread closes window 1, so a missed wake-up would hang the test.
  win->wait_closed();
  user.join();
  EXPECT_TRUE(win->closed());
  EXPECT_FALSE(tools.close(99));
}

}  // namespace
}  // namespace karvelt
