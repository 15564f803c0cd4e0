#include "app/creator_app.h"

#include <filesystem>
#include <thread>

#include "app/api.h"
#include "app/page_events.h"
#include "app/test_hooks.h"
#include "app/windows.h"
#include "common/log.h"
#include "config/app_config.h"
#include "config/credentials.h"
#include "config/exit_hooks.h"
#include "config/settings_store.h"
#include "lobby/lobby_modes.h"
#include "lobby/lobby_server.h"
#include "local_ai/local_engine.h"
#include "local_ai/ollama_server.h"
#include "local_ai/ollama_setup.h"
#include "platform/headless_host.h"
#include "platform/process.h"
#include "platform/toolkit_headless.h"
#include "update/install_mode.h"

namespace karvelt {
namespace fs = std::filesystem;
namespace {

// The terminal download mode without a display: the window's texts as log lines,
// one per percent step rather than one per mebibyte. A terminal has no window to
// leave open for the user to read: a failure (the red text) closes it once printed,
// so the mode ends with status 1 instead of waiting forever.
HeadlessToolkit::Observer print_download_progress(HeadlessToolkit& tools) {
  auto last = std::make_shared<std::string>();
  return [last, &tools](const json& change) {
    if (!change.contains("text")) return;
    std::string text = change["text"].get<std::string>();
    std::string key = text.substr(0, text.find('('));
    if (key != *last) log_line("[DOWNLOAD] " + text);
    *last = key;
    if (change.value("color", "") == "red") tools.close(change["window"].get<int>());
  };
}

}  // namespace

int run_creator_app(int argc, char** argv, const GuiHostFactory& gui_factory,
                    const GuiToolkitFactory& gui_toolkit) {
  CommandLine cl = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (!cl.error.empty()) {
    log_line("[Karvelt] " + cl.error);
    log_line(
        "usage: karvelt [--headless [--port N] [--test-hooks]] [--download-model] | --lobby-server "
        "[--port N] | --socketio-conformance [--port N] | --install <path>");
    return 2;
  }
  // The environment is read here, once, before any thread exists.
  AppConfig config = AppConfig::from_environment();
  const Paths& paths = config.paths;
  // The lobby's test and benchmark modes: no window, no bridge, no tunnel.
  if (cl.socketio_conformance) exit_process(run_socketio_conformance_mode(cl.port));
  if (cl.lobby_server) exit_process(run_lobby_server_mode(paths.resource_root, cl.port));
  // Whether the settings file exists must be known before anything of this run
  // could write it.
  SettingsStore settings(paths.settings_path);

  // The small-window toolkit of the model download window. Without a desktop (the
  // headless host, or the terminal mode without a display) windows are records.
  std::unique_ptr<Toolkit> gui_tools;
  // Installation mode runs the status window on its own loop, as the download mode does.
  if (!cl.headless && gui_toolkit) gui_tools = gui_toolkit(cl.download_model || cl.install);
  HeadlessToolkit headless_tools;
  if (cl.download_model && !gui_tools)
    headless_tools.set_observer(print_download_progress(headless_tools));
  Toolkit* toolkit = gui_tools ? gui_tools.get() : static_cast<Toolkit*>(&headless_tools);

  // The local model object; its start line speaks of the environment only, since
  // the credentials file is read after it. The model file's place is fixed now,
  // under the working folder.
  LocalEngineConfig engine_config;
  std::error_code cwd_ec;
  engine_config.model_path = default_model_path(fs::current_path(cwd_ec));
  engine_config.source = ModelSource::with_build_defaults(config.model_url, config.model_sha256);
  engine_config.toolkit = toolkit;
  engine_config.llama.n_threads = config.engine_threads;
  AI_Engine engine(OllamaClient(ollama_base_url(config.ollama_host), &settings),
                   config.groq_key_from_environment, std::move(engine_config));
  // `--download-model`: only the download window; the process ends when it closes.
  if (cl.download_model) {
    engine.download_model_gui();
    exit_process(engine.model_present() ? 0 : 1);
  }
  // The credentials file's keys fill what the environment left empty.
  CredentialsFile credentials(paths.credentials_path, paths.installed);
  config.take_credentials(credentials.read_at_start());
  // The Ollama setup, its progress record at the start values.
  const OllamaSetupConfig ollama_config = OllamaSetupConfig::from_app_config(config);
  OllamaSetup ollama_setup(ollama_config);
  // Every orderly end of the process stops this user's Ollama servers.
  add_exit_hook([] { stop_ollama_servers(); });
  // An installed server that does not answer is started (at most 2 s for the probe).
  start_ollama_server(ollama_config.base_url,
                      installed_ollama_executable(ollama_config.install_dir));
  // The lobby exists in every mode; it opens no port until it is started.
  LobbyOptions lobby_options;
  lobby_options.base_folder = paths.resource_root;
  lobby_options.secret = config.lobby_secret;
  lobby_options.ngrok_token = config.ngrok_auth_token;
  if (auto p = settings.get("ngrok_path"); p.is_string() && !p.get<std::string>().empty())
    lobby_options.ngrok_program = p.get<std::string>();
  LobbyServer lobby(std::move(lobby_options));
  add_exit_hook([&lobby] { lobby.stop(); });
  // Installation mode: no bridge, no web view window. Without a display its two
  // windows fail into their log lines and the copy still runs.
  if (cl.install) {
    if (cl.install_target.empty()) {
      log_line("[Karvelt] --install ohne Zielpfad.");
      exit_process(2);
    }
    InstallOptions install;
    install.target = fs::absolute(cl.install_target).lexically_normal();
    install.source_exe = config.executable_path;
    install.toolkit = gui_tools.get();
    install.start_target = [](const fs::path& target) { return spawn_detached({target.string()}); };
    exit_process(run_installation(install));
  }

  std::unique_ptr<Host> host;
  if (cl.headless) {
    HeadlessOptions options;
    options.port = cl.port;
    options.resource_root = paths.resource_root;
    auto headless = std::make_unique<HeadlessHost>(std::move(options));
    if (cl.test_hooks) add_test_hooks(*headless, &headless_tools);
    if (cl.test_hooks) add_lobby_test_hooks(*headless, lobby);
    // What a browser page cannot know otherwise: this host has no file dialogs of its
    // own (with test hooks, tests script their answers), so pages open and save files
    // through the browser instead (web_creator/js/lib/browser_files.js).
    const char* dialogs = cl.test_hooks ? "scripted" : "none";
    headless->add_route(net::http::verb::get, "/host", [dialogs](const net::Request& req) {
      return net::make_response(req, net::http::status::ok,
                                dump_compact(json{{"dialogs", dialogs}}));
    });
    host = std::move(headless);
  } else if (gui_factory) {
    host = gui_factory(cl, paths);
  }
  if (!host) {
    log_line(
        "[Karvelt] Kein Fenster möglich (keine Anzeige?); für den Betrieb ohne Desktop: karvelt "
        "--headless");
    exit_process(2);
  }
  WindowManager windows(*host, paths);
  lobby.attach_host(host.get());
  // Page events to every window; like the other objects of this frame it lives until
  // the process ends.
  PageEvents events(*host);

  // The main bridge: library folders, lore index, Groq client.
  auto api = std::make_shared<Api>(AppContext{&config, paths, &settings, &credentials, &windows,
                                              &engine, &ollama_setup, &lobby, &events});
  windows.open_main(api);
  std::error_code ec;
  fs::create_directories(paths.webview_data_dir, ec);
  // Once the loop runs, the engine loads on a thread that does not keep the process
  // alive (the process ends through exit_process).
  int status = host->run([&engine] { std::thread([&engine] { engine.load_engine(); }).detach(); });
  // The loop has ended: exit handlers, then the end of the process. Objects of this
  // frame are never destroyed, since background threads may still use them.
  exit_process(status);
}

}  // namespace karvelt
