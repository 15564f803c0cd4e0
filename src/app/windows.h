// The three kinds of window (main, viewer, popout), the quit protocol between the
// main window and its page, and the popout.
//
// Quit protocol: every close of the main window raises its closing event. Until the
// page has called confirm_quit, the event is cancelled and the quit question is
// delivered to the page on a thread of its own; while one delivery is in flight,
// further close attempts are only cancelled. After confirm_quit the next closing
// event lets the window close. Both flags are atomics; no lock is taken.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "config/paths.h"
#include "platform/host.h"

namespace karvelt {

inline constexpr const char* kQuitRequestScript =
    "window.__handleQuitRequest && window.__handleQuitRequest()";

// The inside of the popout's single-quoted addPopoutTab('…') literal (see
// bridge/script_literal.h): the path arrives in the page exactly as given.
std::string popout_literal(const std::string& path);

class WindowManager {
 public:
  WindowManager(Host& host, const Paths& paths) : host_(host), paths_(paths) {}
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  Host& host() { return host_; }
  const Paths& paths() const { return paths_; }
  static constexpr const char* kMainId = "main";
  static constexpr const char* kPopoutId = "popout";

  // Opens the main window on the front page with `api` as its bridge.
  void open_main(std::shared_ptr<BridgeObject> api);

  // The closing event of the main window: true lets it close.
  bool on_window_closing();

  // confirm_quit: marks the quit as confirmed and closes the main window.
  void confirm_quit();

  // open_viewer: opens one more viewer window with `viewer` as its bridge.
  // Answers the new window's id.
  WindowId open_viewer(std::shared_ptr<BridgeObject> viewer);

  // add_to_popout: shows `path` in the popout, opening it with `viewer` as bridge
  // when there is none (or the existing one no longer answers).
  void add_to_popout(std::shared_ptr<BridgeObject> viewer, const std::string& path);

  // The window created last among those still open; empty when none is.
  WindowId newest_window();

  bool quit_confirmed() const { return quit_confirmed_.load(std::memory_order_acquire); }
  bool quit_dialog_showing() const { return quit_dialog_showing_.load(std::memory_order_acquire); }

  // file:// address of a page below the resource root, with an optional fragment.
  std::string page_url(const std::filesystem::path& file, const std::string& fragment = "") const;

 private:
  void show_quit_dialog();
  void open_popout(std::shared_ptr<BridgeObject> viewer, const std::string& literal);

  Host& host_;
  Paths paths_;
  std::atomic<bool> quit_confirmed_{false};
  std::atomic<bool> quit_dialog_showing_{false};
  std::atomic<int> viewer_count_{0};

  // popout_op_mu_ keeps overlapping add_to_popout calls to one popout window and is
  // held across the evaluation; popout_mu_ guards popout_open_ only, so the popout's
  // closed event (which needs it) never waits for an evaluation.
  std::mutex popout_op_mu_;
  std::mutex popout_mu_;
  bool popout_open_ = false;
  std::atomic<unsigned> popout_generation_{0};
};

}  // namespace karvelt
