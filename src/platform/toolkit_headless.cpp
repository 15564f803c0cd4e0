/*
 * Keeps windows as plain records instead of drawing them and gives them out as JSON. Opening,
 * changing and closing a window each take the shared mutex, update the record and its history,
 * release the mutex and then call the observer. The lock is not held during that call, so an
 * observer may call back into the toolkit. Records stay in the list after closing, and a window
 * handle is only a pair of pointers, to the state and to its record.
 */
#include "platform/toolkit_headless.h"

#include <algorithm>
#include <thread>

namespace karvelt {
namespace {

const char* kind_name(ToolWidget::Kind kind) {
  return kind == ToolWidget::Kind::kProgress ? "progress" : "label";
}

json widget_json(const ToolWidget& w) {
  json j = json::object();
  j["name"] = w.name;
  j["kind"] = kind_name(w.kind);
  j["pad_top"] = w.pad_top;
  j["pad_bottom"] = w.pad_bottom;
  j["pad_sides"] = w.pad_sides;
  j["fill"] = w.fill;
  // The remaining fields depend on the kind, so a reader of the JSON must look at kind first.
  if (w.kind == ToolWidget::Kind::kLabel) {
    j["text"] = w.text;
    j["font"] = w.font_family;
    j["points"] = w.font_points;
    j["color"] = w.color;
  } else {
    j["length"] = w.length;
    j["maximum"] = w.maximum;
    j["value"] = w.value;
  }
  return j;
}

}  // namespace

// Shared by the toolkit and its windows, so a window outliving the toolkit (a worker
// thread still holding it) stays safe to call.
struct HeadlessToolkit::State {
  mutable std::mutex mu;
  // Shared by the waiters of all windows; each rechecks its own record after a wake-up.
  std::condition_variable closed_cv;
  int screen_width = 1920;
  int screen_height = 1080;
  int next_id = 1;
  struct Record {
    int id = 0;
    ToolWindowSpec spec;
    int x = 0;
    int y = 0;
    bool open = true;
    // Set once the observer has been told of the close: waiters return only then,
    // so whoever waited for a window also sees the observer's record of its close.
    bool close_told = false;
    bool error_box = false;
    std::string message;
    json history = json::array();
  };
  std::vector<std::shared_ptr<Record>> windows;
  Observer observer;
};

class HeadlessToolkit::Window : public ToolWindow {
 public:
  Window(std::shared_ptr<State> state, std::shared_ptr<State::Record> record)
      : state_(std::move(state)), record_(std::move(record)) {}

  void set_text(const std::string& widget, const std::string& text,
                const std::string& color) override {
    json change;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      // The kind has to match too: naming a progress bar here is ignored like an unknown name.
      ToolWidget* w = find(widget, ToolWidget::Kind::kLabel);
      if (!w || !record_->open) return;
      w->text = text;
      if (!color.empty()) w->color = color;
      change = {{"widget", widget}, {"text", text}, {"color", w->color}};
      record_->history.push_back(change);
    }
    emit(change);
  }

  void set_value(const std::string& widget, int value) override {
    json change;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      ToolWidget* w = find(widget, ToolWidget::Kind::kProgress);
      if (!w || !record_->open) return;
      // With maximum 100, 130 becomes 100 and -5 becomes 0; the history shows the clamped value.
      w->value = std::clamp(value, 0, w->maximum);
      change = {{"widget", widget}, {"value", w->value}};
      record_->history.push_back(change);
    }
    emit(change);
  }

  void close_after(std::chrono::milliseconds delay) override {
    if (delay.count() <= 0) {
      close_now();
      return;
    }
    // The sleeping thread holds the state weakly: if the toolkit and its windows are gone by then,
    // the close is dropped.
    std::weak_ptr<State> weak_state = state_;
    std::shared_ptr<State::Record> record = record_;
    std::thread([weak_state, record, delay] {
      std::this_thread::sleep_for(delay);
      if (std::shared_ptr<State> s = weak_state.lock()) close_record(s, record);
    }).detach();
  }

  bool closed() const override {
    std::lock_guard<std::mutex> lock(state_->mu);
    return !record_->open;
  }

  // Waits for close_told, not for open to turn false, so closed() can already be true while this
  // still blocks. An observer must not call it for the window whose close it is being told of: the
  // flag is set only after the observer returns.
  void wait_closed() override {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->closed_cv.wait(lock, [&] { return record_->close_told; });
  }

  void close_now() { close_record(state_, record_); }

  // Marks the record closed and wakes its waiters; answers whether it was open.
  static bool close_record(const std::shared_ptr<State>& state,
                           const std::shared_ptr<State::Record>& record) {
    json change;
    Observer observer;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      // The first close wins; a second one, say a timer running out after close(id), changes
      // nothing and tells the observer nothing.
      if (!record->open) return false;
      record->open = false;
      change = {{"event", "closed"}};
      record->history.push_back(change);
      // Added after the history took its copy, so history entries carry no window id while the
      // observer's do.
      change["window"] = record->id;
      observer = state->observer;
    }
    if (observer) observer(change);
    {
      std::lock_guard<std::mutex> lock(state->mu);
      // Set under the mutex so that a waiter between its check and its sleep cannot miss the
      // notification.
      record->close_told = true;
    }
    state->closed_cv.notify_all();
    return true;
  }

 private:
  // Call with mu held. The pointer stays valid because widgets are neither added nor removed once
  // the window is open; among equal names of one kind the first wins.
  ToolWidget* find(const std::string& name, ToolWidget::Kind kind) {
    for (ToolWidget& w : record_->spec.widgets)
      if (w.name == name && w.kind == kind) return &w;
    return nullptr;
  }

  // Takes mu itself, which is not recursive, so callers release it first.
  void emit(json change) {
    Observer observer;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      observer = state_->observer;
    }
    change["window"] = record_->id;
    if (observer) observer(change);
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<State::Record> record_;
};

HeadlessToolkit::HeadlessToolkit(int screen_width, int screen_height)
    : state_(std::make_shared<State>()) {
  state_->screen_width = screen_width;
  state_->screen_height = screen_height;
}

HeadlessToolkit::~HeadlessToolkit() = default;

std::shared_ptr<ToolWindow> HeadlessToolkit::open_window(const ToolWindowSpec& spec) {
  auto record = std::make_shared<State::Record>();
  json change;
  Observer observer;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    record->id = state_->next_id++;
    record->spec = spec;
    for (ToolWidget& w : record->spec.widgets)
      if (w.kind == ToolWidget::Kind::kProgress) w.value = std::clamp(w.value, 0, w.maximum);
    // On a 1920 by 1080 screen a 400 by 150 window lands at x = 960 - 200 = 760 and y = 540 - 75 =
    // 465. Other windows stay at 0, 0.
    if (spec.centred) {
      record->x = centred_edge(state_->screen_width, spec.width);
      record->y = centred_edge(state_->screen_height, spec.height);
    }
    record->history.push_back({{"event", "opened"}});
    state_->windows.push_back(record);
    change = {{"event", "opened"}, {"window", record->id}, {"title", spec.title}};
    observer = state_->observer;
  }
  if (observer) observer(change);
  return std::make_shared<Window>(state_, record);
}

// Blocks until close is called with this box's id, from another thread or from the observer, since
// the window object is local and nobody else holds it. If the observer closes the box while being
// told of its opening, the wait returns at once.
bool HeadlessToolkit::show_error_box(const MessageBoxSpec& spec, std::string*) {
  auto record = std::make_shared<State::Record>();
  json change;
  Observer observer;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    record->id = state_->next_id++;
    record->spec.title = spec.title;
    record->spec.keep_above = true;
    record->error_box = true;
    record->message = spec.message;
    record->history.push_back({{"event", "opened"}});
    state_->windows.push_back(record);
    change = {{"event", "opened"},
              {"window", record->id},
              {"title", spec.title},
              {"message", spec.message}};
    observer = state_->observer;
  }
  if (observer) observer(change);
  Window(state_, record).wait_closed();
  return true;
}

json HeadlessToolkit::records() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  json out = json::array();
  for (const auto& r : state_->windows) {
    json w = json::object();
    w["id"] = r->id;
    w["kind"] = r->error_box ? "error_box" : "window";
    w["title"] = r->spec.title;
    w["x"] = r->x;
    w["y"] = r->y;
    w["width"] = r->spec.width;
    w["height"] = r->spec.height;
    w["decorated"] = r->spec.decorated;
    w["keep_above"] = r->spec.keep_above;
    w["background"] = r->spec.background;
    w["frame_color"] = r->spec.frame_color;
    w["open"] = r->open;
    if (r->error_box) w["message"] = r->message;
    json widgets = json::array();
    for (const ToolWidget& wd : r->spec.widgets) widgets.push_back(widget_json(wd));
    w["widgets"] = std::move(widgets);
    w["history"] = r->history;
    out.push_back(std::move(w));
  }
  return out;
}

bool HeadlessToolkit::close(int id) {
  std::shared_ptr<State::Record> record;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    for (const auto& r : state_->windows)
      if (r->id == id) record = r;
  }
  // Runs after the lock above is released, since close_record takes it again. False means an
  // unknown id or a window already closed.
  return record && Window::close_record(state_, record);
}

void HeadlessToolkit::set_observer(Observer observer) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // A call that has already copied the former observer may still run it after this returns.
  state_->observer = std::move(observer);
}

}  // namespace karvelt
