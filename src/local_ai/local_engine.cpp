/*
 * Owns the in-process model and the window that downloads its file. load_engine() fills llm_ and
 * then raises is_local_ready_, which generate_response() checks before it runs a completion.
 * load_mu_ lets one load run at a time and generate_mu_ guards llm_ and its use; where both are
 * needed, load_mu_ is taken first. A download holds a slot tied to downloading_, which bars a
 * second one and makes the destructor wait; when it succeeds, the download thread loads the engine
 * itself.
 */
#include "local_ai/local_engine.h"

#include <chrono>
#include <thread>

#include "common/log.h"

namespace karvelt {
namespace fs = std::filesystem;

fs::path default_model_path(const fs::path& working_dir) {
  return working_dir / "library" / "models" / kModelFileName;
}

// A file of kMinModelBytes or less counts as missing, and so does one that cannot be examined.
// `ec` must be tested too, since file_size answers the largest possible value on failure.
bool model_file_present(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  std::uintmax_t size = fs::file_size(path, ec);
  return !ec && size > kMinModelBytes;
}

// The prompt "Hi" with the instruction "Be brief" becomes "[INST] Be brief", a line break and "Hi
// [/INST]". An empty instruction still leaves the line break.
std::string inprocess_prompt(const std::string& prompt, const std::string& system_instruction) {
  return "[INST] " + system_instruction + "\n" + prompt + " [/INST]";
}

// Only logs which case applies; the model is not loaded until load_engine() is called.
AI_Engine::AI_Engine(OllamaClient ollama, bool groq_key_in_environment, LocalEngineConfig config)
    : ollama_(std::move(ollama)), config_(std::move(config)) {
  if (groq_key_in_environment)
    log_line("[AI] Groq API Key gefunden — lokale Engine wird nur als Fallback geladen.");
  else
    log_line("[AI] Kein Groq Key — lokale Engine wird beim Start geladen.");
}

AI_Engine::~AI_Engine() {
  // A download thread holds `this` until it ends; the owner destroys the engine only
  // once the download window has closed, so this wait is short.
  while (downloading_.load(std::memory_order_acquire))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void AI_Engine::load_engine() {
  std::lock_guard<std::mutex> lock(load_mu_);
  // A caller that waited for another's load finds the engine ready here and does not load it
  // twice.
  if (is_local_ready()) return;
  if (!model_present()) {
    log_line("[AI] Lokales Modell fehlt. Bitte über Download-Funktion herunterladen.");
    return;
  }
  log_line("[AI] Lade lokales Modell in den RAM...");
  try {
    std::unique_ptr<LlamaRuntime> runtime =
        LlamaRuntime::load(config_.model_path, config_.llama, config_.sampling);
    {
      // The slow load ran without this lock; it covers only the handover of the pointer.
      std::lock_guard<std::mutex> gen(generate_mu_);
      llm_ = std::move(runtime);
    }
    // Set after llm_ is in place, so whoever reads true finds a runtime. After a failure it stays
    // false and a later call tries again.
    is_local_ready_.store(true, std::memory_order_release);
    log_line("[AI] Lokale Engine bereit!");
  } catch (const std::exception& e) {
    log_line(std::string("[AI ERROR] Konnte lokale Engine nicht laden: ") + e.what());
  } catch (...) {
    log_line("[AI ERROR] Konnte lokale Engine nicht laden: unknown failure");
  }
}

std::string AI_Engine::generate_response(const std::string& prompt, int max_tokens,
                                         const std::string& system_instruction) {
  // Answers at once, without waiting for a lock, while no model is loaded.
  if (!is_local_ready()) return kLocalNotReadyText;
  // Held for the whole completion, because the runtime has a single context; further callers queue
  // here. Exceptions from complete() reach the caller and release the lock.
  std::lock_guard<std::mutex> lock(generate_mu_);
  if (!llm_) return kLocalNotReadyText;
  CompletionRequest request;
  request.prompt = inprocess_prompt(prompt, system_instruction);
  request.max_tokens = max_tokens;
  request.stops = {kStopUser, kStopParagraph};
  return llm_->complete(request);
}

// Waits for a running completion. The count belongs to the latest one, whoever asked for it.
int AI_Engine::last_generated_tokens() {
  std::lock_guard<std::mutex> lock(generate_mu_);
  return llm_ ? llm_->last_generated_tokens() : 0;
}

json AI_Engine::local_model_status() const {
  json j = json::object();
  j["present"] = model_present();
  j["loaded"] = is_local_ready();
  j["downloading"] = download_running();
  j["path"] = config_.model_path.string();
  return j;
}

std::shared_ptr<void> AI_Engine::take_download_slot() {
  bool expected = false;
  // Tests and sets the flag in one step, so of two callers at the same moment only one gets the
  // slot.
  if (!downloading_.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
    return nullptr;
  // The slot is shared by the caller and the download thread; whichever lets go
  // last frees it, so no second window starts while a transfer still writes.
  return std::shared_ptr<void>(this, [](void* self) {
    // The pointer does not own the engine; letting go of its last copy only clears the flag the
    // destructor polls.
    static_cast<AI_Engine*>(self)->downloading_.store(false, std::memory_order_release);
  });
}

// Blocks until the window has closed. True means the slot was obtained, not that a model was
// downloaded.
bool AI_Engine::download_model_gui() {
  std::shared_ptr<void> slot = take_download_slot();
  if (!slot) {
    log_line("[AI] Download läuft bereits.");
    return false;
  }
  run_download_gui(std::move(slot));
  return true;
}

bool AI_Engine::start_download_model_gui() {
  std::shared_ptr<void> slot = take_download_slot();
  if (!slot) return false;
  // The thread owns a copy of the slot, so the engine cannot finish its destructor while the
  // thread still uses `this`.
  std::thread([this, slot]() mutable { run_download_gui(std::move(slot)); }).detach();
  return true;
}

void AI_Engine::run_download_gui(std::shared_ptr<void> slot) {
  if (model_present()) {
    log_line("[AI] Modell schon da.");
    load_engine();
    return;
  }
  Toolkit* toolkit = config_.toolkit;
  std::shared_ptr<ToolWindow> window =
      toolkit ? toolkit->open_window(model_download_window_spec()) : nullptr;
  if (!window) {
    log_line("Downloader Modul nicht gefunden.");
    // Returning drops the slot, so a new attempt can start.
    return;
  }
  StreamedGet get = config_.streamed_get ? config_.streamed_get : http_stream_get();
  // The transfer runs beside the window's loop; the window's thread carries out its
  // widget changes. After the done text the window closes and the engine loads on
  // this download thread.
  std::thread([this, window, get, slot] {
    // config_ is read through `this`, which stays valid because the captured slot holds up the
    // destructor.
    DownloadOutcome outcome = download_model_file(*window, config_.source, config_.model_path, get);
    switch (outcome.kind) {
      case DownloadOutcome::Kind::kDone:
        window->set_text("status", "Download fertig! Entpacke/Lade...", "green");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        window->close_after(std::chrono::milliseconds(0));
        // The slot is still held during the load, so the status shows "downloading" until it ends.
        load_engine();
        break;
      case DownloadOutcome::Kind::kFailed:
        // Logged first: in the terminal mode the red text ends the process.
        log_line("[DOWNLOAD ERROR] " + outcome.error);
        window->set_text("status", "Fehler: " + outcome.error, "red");
        break;
      case DownloadOutcome::Kind::kCancelled:
        log_line("[AI] Download abgebrochen; die Teildatei bleibt liegen.");
        break;
    }
  }).detach();
  // The transfer may outlast this wait; its thread has its own copies of the window and the slot.
  window->wait_closed();
}

}  // namespace karvelt
