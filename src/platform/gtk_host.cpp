#include "platform/gtk_host.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>
#include <unordered_map>

#include "bridge/call_executor.h"
#include "bridge/dispatcher.h"
#include "common/json_io.h"
#include "common/log.h"
#include "config/constants.h"
#include "platform/gtk_download.h"
#include "platform/gtk_file_dialog.h"

namespace karvelt {
namespace {
namespace fs = std::filesystem;

constexpr auto kUiTimeout = std::chrono::seconds(10);
constexpr const char* kMainWindowId = "main";
constexpr const char* kTitleBarClass = "karvelt-titlebar";

// The main window's title bar: #0D0B08 with #E8D08A text, in every window state.
constexpr const char* kTitleBarCss =
    "headerbar.karvelt-titlebar, headerbar.karvelt-titlebar:backdrop {"
    "  background-color: #0D0B08; background-image: none; border-color: #0D0B08;"
    "  box-shadow: none; color: #E8D08A; }"
    "headerbar.karvelt-titlebar .title, headerbar.karvelt-titlebar .title:backdrop,"
    "headerbar.karvelt-titlebar button, headerbar.karvelt-titlebar button:backdrop {"
    "  color: #E8D08A; }";

// Queues `fn` on the main context. Never runs it on the calling thread, also not
// before the loop runs (g_main_context_invoke would, on an unowned context).
void post_idle(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// One evaluation's answer, completed once on the main thread and awaited elsewhere.
class EvalWait {
 public:
  void complete(EvalResult r) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (done_) return;
      done_ = true;
      result_ = std::move(r);
    }
    cv_.notify_all();
  }
  EvalResult wait() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, kUiTimeout, [this] { return done_; }))
      return EvalResult{false, "no answer from the page within 10 s"};
    return result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  EvalResult result_;
};

bool scheme_is_local(const char* uri) {
  if (!uri) return true;
  std::string u(uri);
  for (const char* prefix : {"file:", "about:", "blob:", "data:"})
    if (u.rfind(prefix, 0) == 0) return true;
  return false;
}

class GtkHost final : public Host {
 public:
  GtkHost(const CommandLine& cl, const Paths& paths);

  void create_window(WindowSpec spec) override;
  EvalResult evaluate_script(const WindowId& id, const std::string& script) override;
  bool close_window(const WindowId& id) override;
  std::vector<WindowId> open_windows() override;
  std::optional<std::vector<std::string>> show_dialog(const DialogSpec& spec) override;
  int run(std::function<void()> on_init) override;
  void quit() override;

 private:
  // Lives from creation until the toplevel's destroy signal. Main thread only.
  struct Window {
    GtkHost* host = nullptr;
    WindowSpec spec;
    GtkWidget* toplevel = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::vector<std::shared_ptr<EvalWait>> pending;
  };
  // A bridge call in flight; the reply and its context stay on the main thread.
  struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
  };

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Runs `fn` on the main thread and answers its value; nullopt after a time-out or
  // once the loop has ended.
  template <class T>
  std::optional<T> call_on_ui(std::function<T()> fn, bool timed = true);

  Window* find(const WindowId& id);
  void open(WindowSpec spec);
  WebKitWebView* make_view(WebKitUserContentManager* content);
  void add_title_bar(Window* w);
  void start_evaluation(const WindowId& id, const std::string& script,
                        std::shared_ptr<EvalWait> wait);
  // The closing event; destroys the window when the handler agrees.
  bool request_close(Window* w);
  void forget(Window* w);
  void serve(Window* w, JSCValue* message, WebKitScriptMessageReply* reply);
  void deliver(uint64_t call, const std::string& envelope);

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static void on_map(GtkWidget*, gpointer data);
  static gboolean fit_to_screen(gpointer toplevel);
  static GdkRectangle screen_area();
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void on_view_close(WebKitWebView*, gpointer data);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer data);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                                    gpointer);
  static void on_eval_finished(GObject* source, GAsyncResult* result, gpointer data);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data);

  std::thread::id main_thread_;
  bool automation_ = false;
  WebKitWebContext* context_ = nullptr;
  std::vector<Window*> windows_;  // open ones, creation order
  std::unordered_map<uint64_t, PendingReply> replies_;
  uint64_t next_call_ = 1;
  std::atomic<bool> loop_ended_{false};
  bool main_closed_ = false;
  CallExecutor calls_;  // last: its workers stop before the rest goes
};

GtkHost::GtkHost(const CommandLine& cl, const Paths& paths)
    : main_thread_(std::this_thread::get_id()), automation_(cl.automation) {
  std::error_code ec;
  fs::create_directories(paths.webview_data_dir, ec);
  std::string data_dir = paths.webview_data_dir.string();
  std::string cache_dir = (paths.webview_data_dir / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  std::string cookies = (paths.webview_data_dir / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context_),
                                               cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  handle_page_downloads(context_, [this](WebKitWebView* view) -> GtkWindow* {
    for (Window* w : windows_)
      if (w->view == view) return GTK_WINDOW(w->toplevel);
    return nullptr;
  });
  if (automation_) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  // The pages are dark; native controls drawn by GTK for them (the drop-down list
  // of a <select>, file choosers, the title bar) follow the same dark theme.
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kTitleBarCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  // An orderly stop also on SIGTERM/SIGINT, so the exit handlers run.
  for (int sig : {SIGTERM, SIGINT})
    g_unix_signal_add(
        sig,
        [](gpointer self) -> gboolean {
          static_cast<GtkHost*>(self)->quit();
          return G_SOURCE_CONTINUE;
        },
        this);
}

template <class T>
std::optional<T> GtkHost::call_on_ui(std::function<T()> fn, bool timed) {
  if (on_main_thread()) return fn();
  if (loop_ended_.load()) return std::nullopt;
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> answer = promise->get_future();
  post_idle([promise, fn = std::move(fn)] { promise->set_value(fn()); });
  if (timed && answer.wait_for(kUiTimeout) != std::future_status::ready) return std::nullopt;
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // dropped unrun: the loop has gone
  }
}

GtkHost::Window* GtkHost::find(const WindowId& id) {
  for (Window* w : windows_)
    if (w->spec.id == id) return w;
  return nullptr;
}

void GtkHost::create_window(WindowSpec spec) {
  call_on_ui<bool>([this, spec = std::move(spec)]() mutable {
    open(std::move(spec));
    return true;
  });
}

WebKitWebView* GtkHost::make_view(WebKitUserContentManager* content) {
  // The pages are ES modules under file://: without file access from file URLs
  // WebKit refuses every module import (and fetch) between them.
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "allow-file-access-from-file-urls", TRUE, nullptr);
  // Without a GPU, WebKit composites through Mesa's software GL, which costs about
  // 120 MiB in the web process and is no faster than its own painting; the pages
  // need no GL (2D canvas only).
  static const bool no_gpu = [] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/dev/dri", ec))
      if (e.path().filename().string().rfind("renderD", 0) == 0) return false;
    return true;
  }();
  if (no_gpu)
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // WebKitWebDriver drives only views created as controlled by automation; under
  // --automation every window is, so a test can switch to viewer and popout too.
  gboolean automated = automation_;
  // Every window after the first shares the first one's web process (a related
  // view): one web process for all windows instead of one each, some 300 MiB
  // apiece. Each keeps its own content manager, so its bridge stays its own.
  WebKitWebView* related = windows_.empty() ? nullptr : windows_.front()->view;
  auto* view =
      WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                             "user-content-manager", content, "settings", settings,
                                             "is-controlled-by-automation", automated, nullptr)
                              : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                             "user-content-manager", content, "settings", settings,
                                             "is-controlled-by-automation", automated, nullptr));
  g_object_unref(settings);
  return view;
}

void GtkHost::open(WindowSpec spec) {
  // A window that replaces one of the same id (the popout) takes its place.
  if (Window* old = find(spec.id)) gtk_widget_destroy(old->toplevel);

  auto* w = new Window;
  w->host = this;
  w->spec = std::move(spec);
  w->content = webkit_user_content_manager_new();
  std::string start = "window.__KARVELT_WINDOW__ = " + dump_compact(json(w->spec.id)) +
                      "; window.__KARVELT_TRANSPORT__ = \"native\";";
  WebKitUserScript* script =
      webkit_user_script_new(start.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "karvelt",
                                                                         nullptr);
  g_signal_connect(w->content, "script-message-with-reply-received::karvelt",
                   G_CALLBACK(on_script_message), w);

  w->view = make_view(w->content);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), w);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);

  w->toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->toplevel);
  gtk_window_set_title(win, w->spec.title.c_str());
  GdkRectangle area = screen_area();
  gtk_window_set_default_size(win, std::min(w->spec.width, area.width),
                              std::min(w->spec.height, area.height));
  if (w->spec.id == kMainWindowId) add_title_bar(w);
  gtk_container_add(GTK_CONTAINER(w->toplevel), GTK_WIDGET(w->view));
  g_signal_connect(w->toplevel, "delete-event", G_CALLBACK(on_delete_event), w);
  g_signal_connect(w->toplevel, "destroy", G_CALLBACK(on_destroy), w);
  g_signal_connect(w->toplevel, "map", G_CALLBACK(on_map), w);
  windows_.push_back(w);

  if (w->spec.maximized) gtk_window_maximize(win);
  gtk_widget_show_all(w->toplevel);
  webkit_web_view_load_uri(w->view, w->spec.url.c_str());
}

void GtkHost::add_title_bar(Window* w) {
  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(bar), w->spec.title.c_str());
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  gtk_style_context_add_class(gtk_widget_get_style_context(bar), kTitleBarClass);
  gtk_window_set_titlebar(GTK_WINDOW(w->toplevel), bar);
}

EvalResult GtkHost::evaluate_script(const WindowId& id, const std::string& script) {
  auto wait = std::make_shared<EvalWait>();
  if (on_main_thread()) {
    // The main thread cannot wait for its own loop: start it and answer at once.
    if (!find(id)) return EvalResult{false, "window " + id + " is not open"};
    start_evaluation(id, script, wait);
    return EvalResult{};
  }
  if (loop_ended_.load()) return EvalResult{false, "the window host has stopped"};
  post_idle([this, id, script, wait] { start_evaluation(id, script, wait); });
  return wait->wait();
}

struct EvalCall {
  GtkHost* host;
  std::string window;
  std::shared_ptr<EvalWait> wait;
};

void GtkHost::start_evaluation(const WindowId& id, const std::string& script,
                               std::shared_ptr<EvalWait> wait) {
  Window* w = find(id);
  if (!w) {
    wait->complete(EvalResult{false, "window " + id + " is not open"});
    return;
  }
  w->pending.push_back(wait);
  // The script's own completion value is dropped: values that cannot cross to this
  // process (a promise, a DOM node) would otherwise fail a script that ran well.
  std::string wrapped = script + "\n;void 0;";
  webkit_web_view_evaluate_javascript(w->view, wrapped.c_str(), -1, nullptr, nullptr, nullptr,
                                      on_eval_finished, new EvalCall{this, id, std::move(wait)});
}

void GtkHost::on_eval_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalCall> call(static_cast<EvalCall*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  EvalResult r;
  if (value) g_object_unref(value);
  if (error) {
    r = EvalResult{false, error->message ? error->message : "evaluation failed"};
    g_error_free(error);
  }
  call->wait->complete(std::move(r));
  if (Window* w = call->host->find(call->window)) std::erase(w->pending, call->wait);
}

bool GtkHost::close_window(const WindowId& id) {
  return call_on_ui<bool>([this, id] {
           Window* w = find(id);
           return w != nullptr && request_close(w);
         })
      .value_or(false);
}

bool GtkHost::request_close(Window* w) {
  if (w->spec.on_closing && !w->spec.on_closing()) return false;
  gtk_widget_destroy(w->toplevel);
  return true;
}

std::vector<WindowId> GtkHost::open_windows() {
  return call_on_ui<std::vector<WindowId>>([this] {
           std::vector<WindowId> ids;
           for (Window* w : windows_) ids.push_back(w->spec.id);
           return ids;
         })
      .value_or(std::vector<WindowId>{});
}

std::optional<std::vector<std::string>> GtkHost::show_dialog(const DialogSpec& spec) {
  using Answer = std::optional<std::vector<std::string>>;
  std::optional<Answer> answer = call_on_ui<Answer>(
      [this, spec] {
        Window* owner = spec.owner.empty() ? nullptr : find(spec.owner);
        return run_file_dialog(spec, owner ? GTK_WINDOW(owner->toplevel) : nullptr);
      },
      /*timed=*/false);
  return answer ? *answer : std::nullopt;
}

int GtkHost::run(std::function<void()> on_init) {
  if (on_init) post_idle(std::move(on_init));
  if (!main_closed_) gtk_main();
  loop_ended_.store(true);
  return 0;
}

void GtkHost::quit() {
  if (on_main_thread()) {
    if (gtk_main_level() > 0) gtk_main_quit();
    return;
  }
  post_idle([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void GtkHost::forget(Window* w) {
  for (auto& wait : w->pending)
    wait->complete(EvalResult{false, "window " + w->spec.id + " was closed"});
  g_signal_handlers_disconnect_by_data(w->view, w);
  g_signal_handlers_disconnect_by_data(w->content, w);
  g_signal_handlers_disconnect_by_data(w->toplevel, w);
  std::erase(windows_, w);
  bool was_main = w->spec.id == kMainWindowId;
  if (w->spec.on_closed) w->spec.on_closed();
  g_object_unref(w->content);
  delete w;
  if (was_main) {
    main_closed_ = true;
    quit();
  }
}

// ---- window and view signals (main thread) ----

gboolean GtkHost::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  bool agree = !w->spec.on_closing || w->spec.on_closing();
  return agree ? FALSE : TRUE;  // TRUE keeps the window
}

void GtkHost::on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->host->forget(w);
}

void GtkHost::on_map(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Once the window has its frame (title bar, borders), it is made to fit the
  // screen: a window manager may not be there to keep it inside or to maximize it.
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, fit_to_screen, g_object_ref(w->toplevel),
                  g_object_unref);
  if (w->spec.on_shown) w->spec.on_shown();
}

// The work area of the monitor the pointer is on (the primary one without pointer).
GdkRectangle GtkHost::screen_area() {
  GdkRectangle area{0, 0, 1280, 720};
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return area;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      if (GdkMonitor* at = gdk_display_get_monitor_at_point(display, x, y)) monitor = at;
    }
  }
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// Shrinks and moves a toplevel whose frame reaches past the work area; a window the
// window manager maximized already fits. Runs once, from the idle loop.
gboolean GtkHost::fit_to_screen(gpointer data) {
  GtkWidget* toplevel = static_cast<GtkWidget*>(data);
  GdkWindow* gdk = gtk_widget_get_window(toplevel);
  if (!gdk || !gtk_widget_get_mapped(toplevel)) return G_SOURCE_REMOVE;
  GdkRectangle area = screen_area();
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(toplevel), &width, &height);
  int over_w = std::max(0, frame.width - area.width);
  int over_h = std::max(0, frame.height - area.height);
  if (over_w || over_h)
    gtk_window_resize(GTK_WINDOW(toplevel), std::max(200, width - over_w),
                      std::max(150, height - over_h));
  int x = std::clamp(frame.x, area.x,
                     std::max(area.x, area.x + area.width - std::min(frame.width, area.width)));
  int y = std::clamp(frame.y, area.y,
                     std::max(area.y, area.y + area.height - std::min(frame.height, area.height)));
  if (x != frame.x || y != frame.y || over_w || over_h) gtk_window_move(GTK_WINDOW(toplevel), x, y);
  return G_SOURCE_REMOVE;
}

void GtkHost::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event == WEBKIT_LOAD_FINISHED && w->spec.on_loaded) w->spec.on_loaded();
}

// window.close() in the page and WebDriver's close both arrive here: the same
// closing event as the title bar's button.
void GtkHost::on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->host->request_close(w);
}

// Pages open nothing themselves; outside links go through open_external_link.
GtkWidget* GtkHost::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean GtkHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // Every page in a window reaches the bridge, so a window never leaves the
    // program's own local pages.
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!scheme_is_local(uri)) {
      log_line(std::string("[Karvelt] Navigation verhindert: ") + uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void GtkHost::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                        gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Until the page is back every evaluation fails, and with it the quit question.
  log_line("[Karvelt] Seite abgestürzt, wird neu geladen: " + w->spec.id);
  webkit_web_view_reload(view);
}

// ---- the native bridge ----

gboolean GtkHost::on_script_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->host->serve(w, message, reply);
  return TRUE;
}

void GtkHost::serve(Window* w, JSCValue* message, WebKitScriptMessageReply* reply) {
  if (!jsc_value_is_string(message)) {
    BridgeReply r{
        422,
        dump_compact(json{
            {"error",
             "invalid bridge message: expected one JSON string {\"op\": text, \"args\": list}"}})};
    JSCValue* value =
        jsc_value_new_string(jsc_value_get_context(message), reply_envelope(nullptr, r).c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    return;
  }
  char* raw = jsc_value_to_string(message);
  std::string text = raw ? raw : "";
  g_free(raw);
  uint64_t call = next_call_++;
  JSCContext* ctx = jsc_value_get_context(message);
  replies_.emplace(
      call, PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(ctx))});
  // On the bridge executor: a two-minute AI request runs on the slow lane and never
  // holds up a quick call; a full queue answers 503 at once.
  submit_message(
      calls_, w->spec.bridge, w->spec.id, std::move(text), [this, call](std::string envelope) {
        post_idle([this, call, envelope = std::move(envelope)] { deliver(call, envelope); });
      });
}

void GtkHost::deliver(uint64_t call, const std::string& envelope) {
  auto it = replies_.find(call);
  if (it == replies_.end()) return;
  PendingReply pending = it->second;
  replies_.erase(it);
  JSCValue* value = jsc_value_new_string(pending.context, envelope.c_str());
  webkit_script_message_reply_return_value(pending.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

// ---- automation (WebKitWebDriver) ----

void GtkHost::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "karvelt");
  webkit_application_info_set_version(info, CURRENT_VERSION_MAJOR, CURRENT_VERSION_MINOR,
                                      CURRENT_VERSION_PATCH);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

// The session drives the real main window; it never gets a window of its own.
WebKitWebView* GtkHost::on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* host = static_cast<GtkHost*>(data);
  Window* w = host->find(kMainWindowId);
  return w ? w->view : nullptr;
}

}  // namespace

std::unique_ptr<Host> make_gtk_host(const CommandLine& cl, const Paths& paths) {
  if (!gtk_init_check(nullptr, nullptr)) {
    log_line(
        "[Karvelt] Keine Anzeige verfügbar (DISPLAY nicht gesetzt?); Start mit --headless möglich");
    return nullptr;
  }
  return std::make_unique<GtkHost>(cl, paths);
}

}  // namespace karvelt
