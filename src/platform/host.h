// The web view host seam. Two implementations: GtkHost (WebKitGTK windows) and
// HeadlessHost (window records, the bridge over HTTP on loopback, dialogs answered
// from a queue). Everything above this seam is the same for both.
//
// Thread rules: every method may be called from any thread unless it says
// otherwise. Implementations marshal to their UI thread themselves. No caller may
// hold a lock of its own while calling evaluate_script, close_window or
// show_dialog, since those wait for the UI thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/catalogue.h"

namespace karvelt {

// "main", "viewer-1", "viewer-2", ... in opening order, "popout".
using WindowId = std::string;

struct WindowSpec {
  WindowId id;
  std::string title;
  std::string url;  // file:// address of the page, fragment included
  int width = 1280;
  int height = 720;
  bool maximized = false;
  // The bridge object of this window. Shared: the host keeps it alive while the
  // window exists.
  std::shared_ptr<BridgeObject> bridge;
  // Closing event: answer false to cancel. Called on the host's UI thread (the
  // headless host: on the thread that called close_window()); must answer at once
  // and may run on any thread.
  std::function<bool()> on_closing;
  std::function<void()> on_shown;
  std::function<void()> on_loaded;
  std::function<void()> on_closed;
};

struct EvalResult {
  bool ok = true;
  std::string error;  // the failure's description when !ok
};

struct DialogSpec {
  enum class Kind { kOpen, kOpenMultiple, kSave };
  Kind kind = Kind::kOpen;
  std::string title;
  std::optional<std::string> proposed_name;
  std::optional<std::string> default_extension;              // without the dot, e.g. "json"
  std::vector<std::pair<std::string, std::string>> filters;  // (label, pattern)
  WindowId owner;  // the window the dialog belongs to; empty: a hidden owner
};

std::string dialog_kind_name(DialogSpec::Kind kind);

class Host {
 public:
  virtual ~Host() = default;

  // Opens a window; its loaded event follows once the page has loaded.
  virtual void create_window(WindowSpec spec) = 0;

  // Evaluates `script` in the window's page and waits until it has run or failed.
  // Fails when the window does not exist (any more) or its page cannot run it.
  virtual EvalResult evaluate_script(const WindowId& id, const std::string& script) = 0;

  // Raises the window's closing event; destroys the window when the handler (if any)
  // agrees. Answers whether the window closed. The closed event follows.
  virtual bool close_window(const WindowId& id) = 0;

  // Open windows, in creation order.
  virtual std::vector<WindowId> open_windows() = 0;

  // Shows a native file dialog and waits for it. nullopt: cancelled. kOpen and
  // kSave answer one path, kOpenMultiple one or more. A save answer without an
  // extension gets the dialog's default extension.
  virtual std::optional<std::vector<std::string>> show_dialog(const DialogSpec& spec) = 0;

  // Runs the event loop until the last main window has closed or quit() is called.
  // REQUIRES: called once, from the thread that created the host. `on_init` runs
  // on the UI thread once the loop runs. Returns the process's exit status.
  virtual int run(std::function<void()> on_init) = 0;

  virtual void quit() = 0;
};

}  // namespace karvelt
