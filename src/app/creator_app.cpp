#include "app/creator_app.h"

#include <filesystem>
#include <thread>

#include "common/log.h"
#include "local_ai/local_engine.h"
#include "local_ai/ollama_server.h"
#include "local_ai/ollama_setup.h"
#include "platform/headless_host.h"
#include "app/api.h"
#include "config/credentials.h"
#include "config/exit_hooks.h"
#include "config/settings_store.h"
#include "app/windows.h"

namespace karvelt {
namespace fs = std::filesystem;

int run_creator_app(int argc, char** argv, const GuiHostFactory& gui_factory) {
  CommandLine cl = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (!cl.error.empty()) {
    log_line("[Karvelt] " + cl.error);
    log_line("usage: karvelt [--headless [--port N] [--test-hooks]] | --install <path>");
    return 2;
  }
  Paths paths = Paths::detect();

  // 1. The in-process engine object; it looks at GROQ_API_KEY before the
  //    credentials are loaded, so its start line speaks of the environment only.
  local_brain();
  // 2. Credentials file into the environment.
  CredentialsFile credentials(paths.credentials_path, paths.installed);
  credentials.load_into_environment();
  // 3. The Ollama setup and its progress record at the start values.
  const OllamaSetupConfig ollama_config = OllamaSetupConfig::from_environment(paths.user_data_dir);
  OllamaSetup ollama_setup(ollama_config);
  // 4. The settings store's path, and whether the file exists before this run.
  SettingsStore settings(paths.settings_path);
  // 5. Exit handler that stops this user's Ollama server processes.
  add_exit_hook([] { stop_ollama_servers(); });
  // 6. Quit flags false, no popout: WindowManager's initial state.
  // 7. Start the Ollama server when installed and not answering.
  start_ollama_server(ollama_config.base_url, installed_ollama_executable(ollama_config.install_dir));
  // 8. The one LobbyServer, not started.                         [lobby]
  // 9. Installation mode.                                        [updates]
  if (cl.install) {
    log_line("[Karvelt] --install: installation mode is not available in this build");
    exit_process(1);
  }

  std::unique_ptr<Host> host;
  if (cl.headless) {
    host = std::make_unique<HeadlessHost>(HeadlessOptions{cl.port, cl.test_hooks, paths.resource_root});
  } else if (gui_factory) {
    host = gui_factory(cl, paths);
  }
  if (!host) {
    log_line("[Karvelt] Kein Fenster möglich (keine Anzeige?); für den Betrieb ohne Desktop: karvelt --headless");
    exit_process(2);
  }
  WindowManager windows(*host, paths);

  // 10. The main bridge: library folders, lore index, Groq client.
  auto api = std::make_shared<Api>(AppContext{paths, &settings, &credentials, &windows, &ollama_setup});
  // 11. The main window on the front page.
  windows.open_main(api);
  // 12. The web view storage folder.
  std::error_code ec;
  fs::create_directories(paths.webview_data_dir, ec);
  // 13. The event loop; 14. on_init starts the engine loader.   [local runtime]
  int status = host->run([] {});
  // 15. The loop has ended: exit handlers, then the end of the process.
  exit_process(status);
}

}  // namespace karvelt
