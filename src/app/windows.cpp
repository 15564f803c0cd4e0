/*
 * Opens the main, viewer and popout windows by filling a WindowSpec with page address, size,
 * bridge and callbacks and handing it to the host. Closing the main window is a round trip: the
 * event is refused, the page is asked, and confirm_quit closes the window for good. Paths for the
 * popout go to the open window as a script, or to a new window once its page has loaded. Callbacks
 * and detached threads capture this, so the manager must outlive them.
 */
#include "app/windows.h"

#include <thread>

#include "bridge/script_literal.h"
#include "common/log.h"
#include "config/constants.h"

namespace karvelt {
namespace fs = std::filesystem;

std::string popout_literal(const std::string& path) { return js_escape(path, '\''); }

namespace {

// Percent-encodes what a file URI path may not carry literally.
std::string file_uri(const fs::path& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string s = fs::absolute(p).lexically_normal().string();
  std::string out = "file://";
  // Bytes are taken unsigned because they index the hex table; a negative char would read outside
  // it. A space (0x20) becomes %20, and a UTF-8 "ü" becomes %C3%BC.
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string WindowManager::page_url(const fs::path& file, const std::string& fragment) const {
  std::string url = file_uri(file);
  // The fragment is added after encoding, so its # stays a separator, while a # in the file name
  // has become %23.
  if (!fragment.empty()) url += "#" + fragment;
  return url;
}

void WindowManager::open_main(std::shared_ptr<BridgeObject> api) {
  WindowSpec spec;
  spec.id = kMainId;
  spec.title = APP_TITLE;
  spec.url = page_url(paths_.get_path("web_creator/index.html"));
  spec.width = 1280;
  spec.height = 720;
  spec.maximized = true;
  spec.bridge = std::move(api);
  spec.on_closing = [this] { return on_window_closing(); };
  host_.create_window(std::move(spec));
}

bool WindowManager::on_window_closing() {
  if (quit_confirmed_.load(std::memory_order_acquire)) return true;
  bool expected = false;
  // When several close attempts arrive together, the exchange lets a single one start the thread;
  // the others find true and just cancel.
  if (quit_dialog_showing_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    std::thread([this] { show_quit_dialog(); }).detach();
  }
  return false;
}

void WindowManager::show_quit_dialog() {
  EvalResult r = host_.evaluate_script(kMainId, kQuitRequestScript);
  if (!r.ok) log_line("[Karvelt] Quit-Dialog konnte nicht angezeigt werden: " + r.error);
  // Cleared after a failure too, so the next close attempt can ask again.
  quit_dialog_showing_.store(false, std::memory_order_release);
}

void WindowManager::confirm_quit() {
  // The flag must be set before the close, because the closing event this raises would otherwise
  // be cancelled like the first one.
  quit_confirmed_.store(true, std::memory_order_release);
  host_.close_window(kMainId);
}

WindowId WindowManager::open_viewer(std::shared_ptr<BridgeObject> viewer) {
  WindowSpec spec;
  // fetch_add gives the old value, so the first viewer is "viewer-1". The id is copied before spec
  // is moved away.
  spec.id = "viewer-" + std::to_string(viewer_count_.fetch_add(1) + 1);
  WindowId id = spec.id;
  spec.title = VIEWER_TITLE;
  spec.url = page_url(paths_.get_path("web_creator/viewer.html"));
  spec.width = 1000;
  spec.height = 700;
  spec.bridge = std::move(viewer);
  host_.create_window(std::move(spec));
  return id;
}

WindowId WindowManager::newest_window() {
  auto ids = host_.open_windows();
  return ids.empty() ? WindowId() : ids.back();
}

void WindowManager::add_to_popout(std::shared_ptr<BridgeObject> viewer, const std::string& path) {
  std::string literal = popout_literal(path);
  // Taken before popout_mu_ and held through open_popout, so a second call arriving meanwhile
  // finds the popout marked open and adds a tab.
  std::lock_guard<std::mutex> op_lock(popout_op_mu_);
  bool open;
  {
    std::lock_guard<std::mutex> lock(popout_mu_);
    open = popout_open_;
  }
  if (open) {
    EvalResult r = host_.evaluate_script(
        kPopoutId, "if(window.addPopoutTab) window.addPopoutTab('" + literal + "')");
    if (r.ok) return;
    log_line("[POPOUT] Fehler: " + r.error);
    std::lock_guard<std::mutex> lock(popout_mu_);
    popout_open_ = false;
  }
  open_popout(std::move(viewer), literal);
}

void WindowManager::open_popout(std::shared_ptr<BridgeObject> viewer, const std::string& literal) {
  // A window that no longer answers is replaced; drop whatever is left of it first.
  for (const WindowId& id : host_.open_windows())
    if (id == kPopoutId) host_.close_window(kPopoutId);
  fs::path page = paths_.get_path("Viewer.html");
  std::error_code ec;
  if (!fs::is_regular_file(page, ec)) page = paths_.get_path("web_creator/viewer.html");
  // Tells this popout from the one it replaces. If window 1 reports its closing after window 2 was
  // opened, its number 1 no longer matches 2 and the open flag stays set.
  unsigned generation = popout_generation_.fetch_add(1) + 1;
  WindowSpec spec;
  spec.id = kPopoutId;
  spec.title = POPOUT_TITLE;
  spec.url = page_url(page, "popout");
  spec.width = 1100;
  spec.height = 900;
  spec.bridge = std::move(viewer);
  spec.on_loaded = [this, literal] {
    // Loaded events arrive on the host's UI thread, which an evaluation waits for.
    std::thread([this, literal] {
      host_.evaluate_script(kPopoutId,
                            "setTimeout(() => window.addPopoutTab('" + literal + "'), 200)");
    }).detach();
  };
  spec.on_closed = [this, generation] {
    std::lock_guard<std::mutex> lock(popout_mu_);
    if (popout_generation_.load() == generation) popout_open_ = false;
  };
  {
    std::lock_guard<std::mutex> lock(popout_mu_);
    // Set before the window exists, so that a closed event arriving early is not overwritten by a
    // late true.
    popout_open_ = true;
  }
  host_.create_window(std::move(spec));
}

}  // namespace karvelt
