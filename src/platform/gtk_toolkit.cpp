/*
 * Builds small GTK 3 windows of labels and progress bars, and shows a modal error box. A shared
 * WindowState ties the parts together: the caller's handle, the destroy handler and the queued
 * callbacks hold references, so a late update still finds it alive. Updates are queued to GTK's
 * main context and look their widget up by name there; destroying the window empties that map,
 * which turns later updates into no-ops. The loop mode decides whether opening builds directly or
 * posts the build and waits, and whether waiting for the close runs a loop or blocks on the
 * condition variable.
 */
#include "platform/gtk_toolkit.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include "common/log.h"

namespace karvelt {
namespace {

// Bounds the wait in open_window when the GTK loop does not get to the build. The error box has no
// such bound, because it waits for a person.
constexpr auto kOpenTimeout = std::chrono::seconds(10);

// Queues `fn` on GTK's main context; it never runs on the calling thread directly.
void post_main(std::function<void()> fn) {
  // The source owns the heap copy of fn: the destroy notify frees it after its single run, or when
  // the source is removed unrun. Callbacks of equal priority run in the order they were queued, so
  // a later set_text wins over an earlier one.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void apply_label_style(GtkWidget* label, const ToolWidget& w) {
  // The list replaces the label's whole previous style, so w must hold the full style and not just
  // what changed. Inserted attributes belong to the list, and the label takes its own reference to
  // it, hence the unref at the end.
  PangoAttrList* attrs = pango_attr_list_new();
  if (!w.font_family.empty())
    pango_attr_list_insert(attrs, pango_attr_family_new(w.font_family.c_str()));
  // Pango counts in 1/1024 of a point, so 12 points become 12288. Zero or less keeps the theme's
  // size.
  if (w.font_points > 0)
    pango_attr_list_insert(attrs, pango_attr_size_new(w.font_points * PANGO_SCALE));
  GdkRGBA rgba;
  // A colour that is empty or cannot be parsed adds no attribute, and the label keeps the theme's
  // colour.
  if (!w.color.empty() && gdk_rgba_parse(&rgba, w.color.c_str())) {
    // Maps 0.0 to 1.0 onto Pango's 16-bit range, 0.5 giving 32767. Clamping comes first because
    // casting an out-of-range double to an integer is undefined.
    auto channel = [](double v) { return static_cast<guint16>(std::clamp(v, 0.0, 1.0) * 65535.0); };
    pango_attr_list_insert(attrs, pango_attr_foreground_new(channel(rgba.red), channel(rgba.green),
                                                            channel(rgba.blue)));
  }
  gtk_label_set_attributes(GTK_LABEL(label), attrs);
  pango_attr_list_unref(attrs);
}

// The window's background and the one-pixel frame line one pixel inside its edge:
// the window paints the background, the box inside it (1 px margin) carries the
// line as its border and the background again inside it.
void apply_window_style(GtkWidget* win, GtkWidget* box, const ToolWindowSpec& spec) {
  if (spec.background.empty() && spec.frame_color.empty()) return;
  std::string css;
  if (!spec.background.empty())
    css += "window.karvelt-tool { background-color: " + spec.background + "; }\n";
  // With background #202020 and frame #808080 the box rule reads: margin 1px, border 1px solid
  // #808080, background-color #202020. Without a frame colour the margin goes too, so the box
  // reaches the window's edge.
  css += "box.karvelt-tool-frame {";
  if (!spec.frame_color.empty()) css += " margin: 1px; border: 1px solid " + spec.frame_color + ";";
  if (!spec.background.empty()) css += " background-color: " + spec.background + ";";
  css += " }\n";
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  // A provider added to one style context does not reach the widget's children, so the window and
  // the box each need it. The classes added below must match the selectors in the CSS text.
  for (GtkWidget* w : {win, box}) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  gtk_style_context_add_class(gtk_widget_get_style_context(win), "karvelt-tool");
  gtk_style_context_add_class(gtk_widget_get_style_context(box), "karvelt-tool-frame");
  g_object_unref(provider);
}

// The error box: a hidden, always-on-top owner and the modal message dialog over it.
// Runs on the GTK main thread; returns when the user has closed the dialog.
void run_error_box(const MessageBoxSpec& spec) {
  GtkWidget* owner = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_keep_above(GTK_WINDOW(owner), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(owner), TRUE);
  // The message goes through "%s" so that percent signs in it are shown and not read as format
  // directives.
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(owner), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", spec.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // Runs a nested main loop, so callbacks queued by post_main, and thus updates to other windows,
  // still go through while the box is open.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  gtk_widget_destroy(owner);
}

// What the window's thread and the callers share. Widgets are touched only on the
// GTK main thread; `closed` is read anywhere under the lock.
struct WindowState {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  GtkWidget* window = nullptr;    // main thread only; null once destroyed
  GMainLoop* own_loop = nullptr;  // kOwnLoop: the loop wait_closed() runs
  // Each name maps to its widget and the spec last applied, from which set_text restores the style
  // parts it does not change. If a name occurs twice, the later widget takes the entry and the
  // earlier one can no longer be updated.
  std::map<std::string, std::pair<GtkWidget*, ToolWidget>> widgets;  // main thread only
};

void on_destroy(GtkWidget*, gpointer data) {
  auto* holder = static_cast<std::shared_ptr<WindowState>*>(data);
  // This copy keeps the state alive to the end of the handler, even if the signal's closure and
  // its holder are freed meanwhile.
  std::shared_ptr<WindowState> s = *holder;
  s->window = nullptr;
  s->widgets.clear();
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->closed = true;
  }
  s->cv.notify_all();
  // Null unless wait_closed() is running its loop. A window closed before that is caught by the
  // closed() test there.
  if (s->own_loop) g_main_loop_quit(s->own_loop);
}

// Builds the window on the main thread.
void build_window(const std::shared_ptr<WindowState>& s, const ToolWindowSpec& spec) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), spec.width, spec.height);
  // The size request is a lower bound for resizable windows. A window that is not resizable takes
  // its size from the request and ignores the default size.
  gtk_widget_set_size_request(win, spec.width, spec.height);
  gtk_window_set_resizable(GTK_WINDOW(win), spec.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(GTK_WINDOW(win), spec.decorated ? TRUE : FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(win), spec.keep_above ? TRUE : FALSE);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  apply_window_style(win, box, spec);
  gtk_container_add(GTK_CONTAINER(win), box);
  for (const ToolWidget& w : spec.widgets) {
    GtkWidget* widget = nullptr;
    if (w.kind == ToolWidget::Kind::kLabel) {
      widget = gtk_label_new(w.text.c_str());
      gtk_label_set_justify(GTK_LABEL(widget), GTK_JUSTIFY_CENTER);
      apply_label_style(widget, w);
    } else {
      widget = gtk_progress_bar_new();
      gtk_widget_set_size_request(widget, w.length, -1);
      // A maximum of 0 or less counts as 1, which avoids a division by zero. With maximum 120, a
      // value of 30 gives 0.25 and a value of 200 is clamped to 1.0.
      int max = std::max(1, w.maximum);
      gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(widget),
                                    static_cast<double>(std::clamp(w.value, 0, max)) / max);
    }
    gtk_widget_set_halign(widget, w.fill ? GTK_ALIGN_FILL : GTK_ALIGN_CENTER);
    gtk_widget_set_margin_top(widget, w.pad_top);
    gtk_widget_set_margin_bottom(widget, w.pad_bottom);
    gtk_widget_set_margin_start(widget, w.pad_sides);
    gtk_widget_set_margin_end(widget, w.pad_sides);
    if (w.fill && w.kind == ToolWidget::Kind::kLabel) {
      gtk_label_set_line_wrap(GTK_LABEL(widget), TRUE);
      gtk_label_set_xalign(GTK_LABEL(widget), 0.5f);
      gtk_label_set_yalign(GTK_LABEL(widget), 0.5f);
    }
    gtk_box_pack_start(GTK_BOX(box), widget, w.fill ? TRUE : FALSE, w.fill ? TRUE : FALSE, 0);
    s->widgets[w.name] = {widget, w};
  }
  if (spec.centred) {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    // Some displays, Wayland ones among them, report no primary monitor; the first in the list
    // stands in. With no monitor at all the window is not moved.
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0)
      monitor = gdk_display_get_monitor(display, 0);
    if (monitor) {
      GdkRectangle geo;
      gdk_monitor_get_geometry(monitor, &geo);
      // Monitor geometry lies in coordinates shared by all monitors, so the monitor's own origin
      // is added to the centred offset.
      gtk_window_move(GTK_WINDOW(win), geo.x + centred_edge(geo.width, spec.width),
                      geo.y + centred_edge(geo.height, spec.height));
    }
  }
  // The handler gets its own heap-held reference to the state, which GLib frees together with the
  // closure.
  g_signal_connect_data(
      win, "destroy", G_CALLBACK(on_destroy), new std::shared_ptr<WindowState>(s),
      [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<WindowState>*>(p); },
      static_cast<GConnectFlags>(0));
  s->window = win;
  gtk_widget_show_all(win);
}

// The caller's handle. It owns the shared state but not the window, so dropping the handle leaves
// the window open.
class GtkToolWindow : public ToolWindow {
 public:
  GtkToolWindow(std::shared_ptr<WindowState> state, GtkLoop loop)
      : s_(std::move(state)), loop_(loop) {}

  void set_text(const std::string& widget, const std::string& text,
                const std::string& color) override {
    // The callback captures the state and not this, since the handle may be gone by the time it
    // runs.
    std::shared_ptr<WindowState> s = s_;
    post_main([s, widget, text, color] {
      auto it = s->widgets.find(widget);
      if (it == s->widgets.end() || it->second.second.kind != ToolWidget::Kind::kLabel) return;
      ToolWidget& w = it->second.second;
      w.text = text;
      // An empty colour means no change: the colour from the spec or an earlier call stays in
      // force.
      if (!color.empty()) w.color = color;
      gtk_label_set_text(GTK_LABEL(it->second.first), text.c_str());
      apply_label_style(it->second.first, w);
    });
  }

  void set_value(const std::string& widget, int value) override {
    std::shared_ptr<WindowState> s = s_;
    post_main([s, widget, value] {
      auto it = s->widgets.find(widget);
      if (it == s->widgets.end() || it->second.second.kind != ToolWidget::Kind::kProgress) return;
      int max = std::max(1, it->second.second.maximum);
      it->second.second.value = std::clamp(value, 0, max);
      gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(it->second.first),
                                    static_cast<double>(it->second.second.value) / max);
    });
  }

  void close_after(std::chrono::milliseconds delay) override {
    std::shared_ptr<WindowState> s = s_;
    guint ms = static_cast<guint>(std::max<long long>(0, delay.count()));
    // Posting before starting the timer puts it behind updates already queued, so those are
    // applied before the window goes, even with a delay of 0.
    post_main([s, ms] {
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, ms,
          [](gpointer p) -> gboolean {
            auto& st = *static_cast<std::shared_ptr<WindowState>*>(p);
            // The user may have closed the window while the timer ran; on_destroy has then set
            // this to null.
            if (st->window) gtk_widget_destroy(st->window);
            return G_SOURCE_REMOVE;
          },
          new std::shared_ptr<WindowState>(s),
          [](gpointer p) { delete static_cast<std::shared_ptr<WindowState>*>(p); });
    });
  }

  bool closed() const override {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->closed;
  }

  void wait_closed() override {
    if (loop_ == GtkLoop::kOwnLoop) {
      // Once the window is gone nothing would quit a new loop, so a late or second call must
      // return here.
      if (closed()) return;
      GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
      s_->own_loop = loop;
      g_main_loop_run(loop);
      s_->own_loop = nullptr;
      g_main_loop_unref(loop);
      return;
    }
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->closed; });
  }

 private:
  std::shared_ptr<WindowState> s_;
  GtkLoop loop_;
};

class GtkToolkit : public Toolkit {
 public:
  explicit GtkToolkit(GtkLoop loop) : loop_(loop) {}

  std::shared_ptr<ToolWindow> open_window(const ToolWindowSpec& spec) override {
    auto state = std::make_shared<WindowState>();
    if (loop_ == GtkLoop::kOwnLoop) {
      build_window(state, spec);
      return std::make_shared<GtkToolWindow>(state, loop_);
    }
    // The promise is shared with the callback because this function may time out and return before
    // the callback fulfils it. In this mode the caller must not be the GTK thread, which would be
    // waiting for a build that only it can run.
    auto built = std::make_shared<std::promise<void>>();
    std::future<void> done = built->get_future();
    post_main([state, spec, built] {
      build_window(state, spec);
      built->set_value();
    });
    if (done.wait_for(kOpenTimeout) != std::future_status::ready) {
      log_line("[Karvelt] Fenster \"" + spec.title + "\" konnte nicht geöffnet werden");
      return nullptr;
    }
    return std::make_shared<GtkToolWindow>(state, loop_);
  }

  bool show_error_box(const MessageBoxSpec& spec, std::string* error) override {
    if (loop_ == GtkLoop::kOwnLoop) {
      run_error_box(spec);
      return true;
    }
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    post_main([spec, closed] {
      run_error_box(spec);
      closed->set_value();
    });
    // Blocks until the user closes the box; as in open_window, the GTK thread must not wait here.
    done.wait();
    (void)error;
    return true;
  }

 private:
  GtkLoop loop_;
};

}  // namespace

std::unique_ptr<Toolkit> make_gtk_toolkit(GtkLoop loop) {
  // gtk_init_check reports a missing display by returning false, where gtk_init would end the
  // process.
  if (loop == GtkLoop::kOwnLoop && !gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<GtkToolkit>(loop);
}

}  // namespace karvelt
