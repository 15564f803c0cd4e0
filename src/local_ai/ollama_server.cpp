/*
 * Starts an Ollama server when none answers and stops such servers through pkill. Both functions
 * report by log line alone and catch standard exceptions, so a caller goes on whatever happened.
 * Starting is decided by a probe of the model list, and the new server is detached and not waited
 * for.
 */
#include "local_ai/ollama_server.h"

#include <unistd.h>

#include <optional>

#include "common/log.h"
#include "platform/http_client.h"
#include "platform/process.h"

namespace karvelt {
namespace fs = std::filesystem;

void start_ollama_server(const std::string& base_url, const fs::path& installed_exe) {
  try {
    HttpRequest probe;
    probe.url = base_url + "/api/tags";
    probe.connect_timeout_ms = 2000;
    probe.timeout_ms = 2000;
    probe.max_body_bytes = 16u << 20;
    HttpResponse r = http_request(probe);
    // An answer with another status counts as not running, and the start goes ahead.
    if (r.ok() && r.status == 200) {
      log_line("[Karvelt] Ollama läuft bereits.");
      return;
    }
    std::optional<fs::path> exe = find_on_path("ollama");
    // The installed copy is used only if PATH has none and the lookup accepts its own path.
    if (!exe && !installed_exe.empty() && find_on_path(installed_exe.string())) exe = installed_exe;
    if (!exe) {
      log_line("[Karvelt] Ollama nicht gefunden — Setup nötig.");
      return;
    }
    SpawnOptions o;
    o.argv = {exe->string(), "serve"};
    SpawnResult s = spawn_detached(o);
    if (!s.ok()) {
      log_line("[Karvelt] Ollama konnte nicht gestartet werden: " + s.error);
      return;
    }
    log_line("[Karvelt] Ollama wurde gestartet.");
  } catch (const std::exception& e) {
    log_line(std::string("[Karvelt] Ollama konnte nicht gestartet werden: ") + e.what());
  }
}

void stop_ollama_servers(int timeout_ms) {
  try {
    RunResult r =
        run_command({"pkill", "-x", "-u", std::to_string(::getuid()), "ollama"}, timeout_ms);
    // Tested before the error text, so a timeout gets its own message.
    if (r.timed_out) {
      log_line("[Karvelt] Ollama konnte nicht beendet werden: pkill hat nach " +
               std::to_string(timeout_ms / 1000) + " s nicht geantwortet");
      return;
    }
    if (!r.error.empty()) {
      log_line("[Karvelt] Ollama konnte nicht beendet werden: " + r.error);
      return;
    }
    // pkill's exit code (1: nothing matched) says nothing about a failure.
    log_line("[Karvelt] Ollama wurde beendet.");
  } catch (const std::exception& e) {
    log_line(std::string("[Karvelt] Ollama konnte nicht beendet werden: ") + e.what());
  }
}

}  // namespace karvelt
