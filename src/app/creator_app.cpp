#include "app/creator_app.h"

#include <filesystem>
#include <thread>

#include "common/log.h"
#include "lobby/lobby_modes.h"
#include "lobby/lobby_server.h"
#include "local_ai/local_engine.h"
#include "platform/headless_host.h"
#include "app/api.h"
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
    log_line("usage: karvelt [--headless [--port N] [--test-hooks]] | --lobby-server [--port N] | --socketio-conformance [--port N] | --install <path>");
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

  // The local model object; its start line speaks of the environment only, since
  // the credentials file is read after it.
  AI_Engine engine(OllamaClient(ollama_base_url(config.ollama_host), &settings),
                   config.groq_key_from_environment);
  // The credentials file's keys fill what the environment left empty.
  CredentialsFile credentials(paths.credentials_path, paths.installed);
  config.take_credentials(credentials.read_at_start());
  // The lobby exists in every mode; it opens no port until it is started.
  LobbyOptions lobby_options;
  lobby_options.base_folder = paths.resource_root;
  lobby_options.secret = config.lobby_secret;
  lobby_options.ngrok_token = config.ngrok_auth_token;
  if (auto p = settings.get("ngrok_path"); p.is_string() && !p.get<std::string>().empty())
    lobby_options.ngrok_program = p.get<std::string>();
  LobbyServer lobby(std::move(lobby_options));
  add_exit_hook([&lobby] { lobby.stop(); });
  if (cl.install) {
    log_line("[Karvelt] --install: installation mode is not available in this build");
    exit_process(1);
  }

  std::unique_ptr<Host> host;
  if (cl.headless) {
    auto headless = std::make_unique<HeadlessHost>(HeadlessOptions{cl.port, cl.test_hooks, paths.resource_root});
    if (cl.test_hooks) {
      // The lobby's start is reached by no page in this version; tests reach it here.
      headless->add_test_hook("lobby/start", [&lobby](const std::string& body) {
        json args = json::parse(body.empty() ? "{}" : body, nullptr, false);
        if (!args.is_object()) return std::make_pair(422, std::string(R"({"error":"body must be an object"})"));
        auto port = args.find("port");
        if (port != args.end()) {
          if (!port->is_number_unsigned() || port->get<unsigned>() > 65535)
            return std::make_pair(422, std::string(R"({"error":"port"})"));
          lobby.set_port(static_cast<unsigned short>(port->get<unsigned>()));
        }
        std::string url = lobby.start("main");
        return std::make_pair(200, json{{"url", url}, {"port", lobby.listening_port()}}.dump());
      });
      headless->add_test_hook("lobby/stop", [&lobby](const std::string&) {
        return std::make_pair(200, json(lobby.stop()).dump());
      });
    }
    host = std::move(headless);
  } else if (gui_factory) {
    host = gui_factory(cl, paths);
  }
  if (!host) {
    log_line("[Karvelt] Kein Fenster möglich (keine Anzeige?); für den Betrieb ohne Desktop: karvelt --headless");
    return 2;
  }
  WindowManager windows(*host, paths);
  lobby.attach_host(host.get());

  // The main bridge: library folders, lore index, Groq client.
  auto api = std::make_shared<Api>(
      AppContext{&config, paths, &settings, &credentials, &windows, &engine, &lobby});
  windows.open_main(api);
  std::error_code ec;
  fs::create_directories(paths.webview_data_dir, ec);
  int status = host->run([] {});
  // The loop has ended: exit handlers, then the end of the process. Objects of this
  // frame are never destroyed, since background threads may still use them.
  exit_process(status);
}

}  // namespace karvelt
