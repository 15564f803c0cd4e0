// HeadlessToolkit: the small-window toolkit without a display. A window is a record
// of its spec, its position on an imagined screen, the current state of every widget
// and the history of every change; nothing is drawn. Tests read the records (the
// headless host serves them under /test/tool-windows) and close windows as a user
// would. An optional observer gets every change as one line of JSON, which the
// terminal download mode prints.
//
// Thread rule: every method may be called from any thread. A delayed close runs on a
// timer thread of its own; the observer runs on the thread that made the change, with
// no lock of the toolkit held.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/json_io.h"
#include "platform/toolkit.h"

namespace karvelt {

class HeadlessToolkit : public Toolkit {
 public:
  // The size of the imagined screen that windows are centred on.
  explicit HeadlessToolkit(int screen_width = 1920, int screen_height = 1080);
  ~HeadlessToolkit() override;

  std::shared_ptr<ToolWindow> open_window(const ToolWindowSpec& spec) override;
  // Recorded as a window of kind "error_box" (with its message) that stays open
  // until close(id), as its user would close it.
  bool show_error_box(const MessageBoxSpec& spec, std::string* error) override;

  // [{id, kind ("window"|"error_box"), title, x, y, width, height, decorated,
  //   keep_above, background, frame_color, open, message (error boxes),
  //   widgets: [{name, kind, text, font, points, color, length, maximum, value, pad_top,
  //   pad_bottom,
  //             pad_sides, fill}],
  //   history: [{widget, text, color} | {widget, value} | {event: "opened"|"closed"}]}]
  json records() const;

  // Closes a window as its user would. Answers whether an open window had that id.
  bool close(int id);

  using Observer = std::function<void(const json& change)>;
  void set_observer(Observer observer);

  class Window;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace karvelt
