// The small native window toolkit: plain windows with a column of labels and
// progress bars (the model download window; the status window of installation
// mode), apart from the web view windows of the host.
//
// Two implementations: GtkToolkit (platform/gtk_toolkit.h, GUI build) and
// HeadlessToolkit (platform/toolkit_headless.h), which shows nothing and records
// every window and widget state so tests can read them.
//
// Thread rules: open_window may be called from any thread the implementation names;
// every ToolWindow method may be called from any thread. Changes are carried out on
// the window's own thread, in the order they were made, so a worker thread never
// touches a widget itself.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace karvelt {

struct ToolWidget {
  enum class Kind { kLabel, kProgress };
  Kind kind = Kind::kLabel;
  std::string name;  // how changes address the widget ("status", "bar")
  int pad_top = 0;   // free space above and below, in pixels
  int pad_bottom = 0;
  int pad_sides = 0;  // free space left and right, in pixels
  bool fill = false;  // takes all the room left in the window (centred in it)
  // Labels. `color` is a CSS colour name or #RRGGBB; empty: the theme's text colour.
  std::string text;
  std::string font_family;  // empty: the theme's font
  int font_points = 0;      // 0: the theme's size
  std::string color;
  // Progress bars: a determinate horizontal bar from 0 to `maximum`.
  int length = 0;  // pixels
  int maximum = 100;
  int value = 0;
};

struct ToolWindowSpec {
  std::string title;
  int width = 400;
  int height = 150;
  // Centred on the screen: left edge at half the screen width minus half the
  // window's width, top edge likewise, halves rounded down.
  bool centred = true;
  bool resizable = false;
  bool decorated = true;  // false: no frame or title bar
  bool keep_above = false;
  // Window background (#RRGGBB); empty: the theme's.
  std::string background;
  // Non-empty: a one-pixel line of this colour one pixel inside the window's edge,
  // the background showing on both sides of it.
  std::string frame_color;
  std::vector<ToolWidget> widgets;  // top to bottom
};

// A modal message box over a hidden, always-on-top owner window.
struct MessageBoxSpec {
  std::string title;
  std::string message;  // paragraphs separated by an empty line
};

// A window opened by Toolkit::open_window.
class ToolWindow {
 public:
  virtual ~ToolWindow() = default;

  // Sets a label's text, and its colour when `color` is not empty. Unknown names
  // and calls after the window has closed are ignored.
  virtual void set_text(const std::string& widget, const std::string& text,
                        const std::string& color = "") = 0;
  // Sets a progress bar's value, clamped to 0..maximum.
  virtual void set_value(const std::string& widget, int value) = 0;
  // Closes the window `delay` from now (zero: as soon as its thread gets to it).
  virtual void close_after(std::chrono::milliseconds delay) = 0;

  // Whether the window has closed, by the user or by close_after.
  virtual bool closed() const = 0;
  // Returns once the window has closed. An implementation whose windows live on the
  // calling thread runs their event loop here.
  virtual void wait_closed() = 0;
};

class Toolkit {
 public:
  virtual ~Toolkit() = default;
  // Shows a window; null when no window can be shown (no display). The window is
  // visible when this returns.
  virtual std::shared_ptr<ToolWindow> open_window(const ToolWindowSpec& spec) = 0;
  // Shows an error box and returns once the user has closed it (the owner is then
  // destroyed). false, with `*error` set, when it cannot be shown.
  virtual bool show_error_box(const MessageBoxSpec& spec, std::string* error) {
    (void)spec;
    *error = "keine Anzeige";
    return false;
  }
};

// The left/top edge of a centred window: half the screen minus half the window,
// each half rounded down.
inline int centred_edge(int screen, int window) { return screen / 2 - window / 2; }

}  // namespace karvelt
