// Api: the bridge object of the main window, the one place through which the front
// page reaches the back end. One per process; every ViewerApi forwards to it.
//
// Thread rule: operations are called on bridge workers, several at a time. Api takes
// no lock itself; each member guards its own shared state.
#pragma once

#include <memory>

#include "ai/ai_manager.h"
#include "app/page_events.h"
#include "app/windows.h"
#include "bridge/catalogue.h"
#include "config/app_config.h"
#include "config/credentials.h"
#include "config/paths.h"
#include "config/settings_store.h"
#include "library/file_manager.h"
#include "library/library_watcher.h"
#include "lobby/lobby_server.h"
#include "local_ai/ollama_setup.h"
#include "update/online_services.h"
#include "update/updater.h"

namespace karvelt {

// The process-wide objects that Api works with; they outlive it.
struct AppContext {
  const AppConfig* config = nullptr;
  Paths paths;
  SettingsStore* settings = nullptr;
  CredentialsFile* credentials = nullptr;
  WindowManager* windows = nullptr;
  AI_Engine* engine = nullptr;
  OllamaSetup* ollama_setup = nullptr;  // the setup job and its progress record
  LobbyServer* lobby = nullptr;         // the process's player lobby (start-up step 8)
  // Page events for every window; null: none are sent (tests without windows).
  PageEvents* events = nullptr;
};

class Api : public BridgeObject {
 public:
  explicit Api(AppContext ctx);
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;
  ~Api() override;

  const Catalogue& catalogue() const override { return catalogue_; }
  std::string bridge_name() const override { return "Api"; }

  const AppContext& context() const { return ctx_; }
  SettingsStore& settings() { return *ctx_.settings; }
  WindowManager& windows() { return *ctx_.windows; }
  FileManager& files() { return files_; }
  AiManager& ai() { return ai_; }
  LobbyServer& lobby() { return *ctx_.lobby; }
  // Native dialogs of the library operations, shown through the window host.
  ShowDialog dialogs();

  json get_setting(const std::string& key) { return settings().get(key); }
  // Stores the setting and tells every window ("setting-changed"), so a language or
  // design chosen in one window reaches the others at once.
  bool set_setting(const std::string& key, const json& value);

 private:
  void build_catalogue();

  AppContext ctx_;
  FileManager files_;  // first: its construction creates the library folders
  AiManager ai_;       // after the FileManager: the lore index reads its folders
  OnlineServices online_;
  Updater updater_;  // perform_update: one download job at a time
  Catalogue catalogue_;
  int library_listener_ = 0;
  // Announces what changes in the library from outside the program.
  std::unique_ptr<LibraryWatcher> watcher_;
};

}  // namespace karvelt
