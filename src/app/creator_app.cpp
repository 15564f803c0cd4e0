#include "app/creator_app.h"

#include <filesystem>
#include <thread>

#include "common/log.h"
#include "local_ai/local_engine.h"
#include "local_ai/ollama_server.h"
#include "local_ai/ollama_setup.h"
#include "platform/headless_host.h"
#include "app/api.h"
#include "app/test_hooks.h"
#include "config/app_config.h"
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
  // The environment is read here, once, before any thread exists.
  AppConfig config = AppConfig::from_environment();
  const Paths& paths = config.paths;
  // Whether the settings file exists must be known before anything of this run
  // could write it.
  SettingsStore settings(paths.settings_path);

  // The local model object; its start line speaks of the environment only, since
  // the credentials file is read after it.
  AI_Engine engine(OllamaClient(ollama_base_url(config.ollama_host), &settings),
                   config.groq_key_from_environment);
  // The credentials file's keys fill what the environment left empty.
  CredentialsFile credentials(paths.credentials_path, paths.installed);
  config.take_credentials(credentials.read_at_start());
  // The Ollama setup, its progress record at the start values.
  const OllamaSetupConfig ollama_config = OllamaSetupConfig::from_app_config(config);
  OllamaSetup ollama_setup(ollama_config);
  // Every orderly end of the process stops this user's Ollama servers.
  add_exit_hook([] { stop_ollama_servers(); });
  // An installed server that does not answer is started (at most 2 s for the probe).
  start_ollama_server(ollama_config.base_url, installed_ollama_executable(ollama_config.install_dir));
  if (cl.install) {
    log_line("[Karvelt] --install: installation mode is not available in this build");
    exit_process(1);
  }

  std::unique_ptr<Host> host;
  if (cl.headless) {
    HeadlessOptions options;
    options.port = cl.port;
    options.resource_root = paths.resource_root;
    auto headless = std::make_unique<HeadlessHost>(std::move(options));
    if (cl.test_hooks) add_test_hooks(*headless);
    host = std::move(headless);
  } else if (gui_factory) {
    host = gui_factory(cl, paths);
  }
  if (!host) {
    log_line("[Karvelt] Kein Fenster möglich (keine Anzeige?); für den Betrieb ohne Desktop: karvelt --headless");
    exit_process(2);
  }
  WindowManager windows(*host, paths);

  // The main bridge: library folders, lore index, Groq client.
  auto api = std::make_shared<Api>(
      AppContext{&config, paths, &settings, &credentials, &windows, &engine, &ollama_setup});
  windows.open_main(api);
  std::error_code ec;
  fs::create_directories(paths.webview_data_dir, ec);
  int status = host->run([] {});
  // The loop has ended: exit handlers, then the end of the process. Objects of this
  // frame are never destroyed, since background threads may still use them.
  exit_process(status);
}

}  // namespace karvelt
