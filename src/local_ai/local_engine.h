// AI_Engine: the local model object of the process. Start-up creates one and hands
// it to the bridge and the AI manager; it carries the Ollama client and the
// in-process engine (a GGUF model run by llama.cpp), with the download window that
// fetches the model file.
//
// Thread rules:
//   - The Ollama operations keep no state.
//   - The engine (`llm`) is stored under `load_mu_` before `is_local_ready` is set
//     with release order; readers load the flag with acquire order, so a reader that
//     sees true sees the engine. Once loaded the engine is never replaced.
//   - load_engine holds `load_mu_` for the whole load, so the start-up loader and a
//     finished download never load twice.
//   - generate_response calls are serialised by `generate_mu_`: the model has one
//     context, and two chats at once each get a whole answer in turn.
//   - At most one download window runs at a time (`downloading_`), from its opening
//     until its download thread has ended.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json_io.h"
#include "local_ai/llama_runtime.h"
#include "local_ai/model_download.h"
#include "local_ai/ollama_client.h"
#include "platform/toolkit.h"

namespace karvelt {

inline constexpr const char* kLocalNotReadyText =
    "Lokale KI ist noch nicht bereit. Bitte warten oder Modell herunterladen.";
inline constexpr const char* kDefaultSystemInstruction = "Du bist ein DM Assistent.";
inline constexpr const char* kModelFileName = "mistral-7b-instruct.gguf";
inline constexpr const char* kStopUser = "User:";
inline constexpr const char* kStopParagraph = "\n\n";

// A model file counts as present when it is a regular file larger than this.
inline constexpr std::uintmax_t kMinModelBytes = 1024;

struct LocalEngineConfig {
  // library/models/mistral-7b-instruct.gguf under the working folder at start-up.
  std::filesystem::path model_path;
  ModelSource source;   // where the download window fetches the model
  LlamaSettings llama;  // context 2048, all layers on the GPU
  SamplingSettings sampling;
  Toolkit* toolkit = nullptr;  // the download window's; null: none available
  StreamedGet streamed_get;    // the download's transfer; empty: http_stream_get
};

// The model file's place for a working folder.
std::filesystem::path default_model_path(const std::filesystem::path& working_dir);

// Whether `path` is a present model file (a regular file larger than 1024 bytes).
bool model_file_present(const std::filesystem::path& path);

// "[INST] {system_instruction}\n{prompt} [/INST]"
std::string inprocess_prompt(const std::string& prompt, const std::string& system_instruction);

class AI_Engine {
 public:
  // Writes the construction line, which says whether GROQ_API_KEY was set when the
  // program started (the credentials file is read only after this object exists).
  AI_Engine(OllamaClient ollama, bool groq_key_in_environment, LocalEngineConfig config = {});
  AI_Engine(const AI_Engine&) = delete;
  AI_Engine& operator=(const AI_Engine&) = delete;
  ~AI_Engine();

  bool is_local_ready() const { return is_local_ready_.load(std::memory_order_acquire); }

  // Loads the engine when the model file is present (the missing-model line
  // otherwise); a failure is logged and leaves the engine not ready. Does nothing
  // once the engine is loaded. May take long; never throws.
  void load_engine();

  // The completion of `prompt` in the instruction layout, stopped at "User:" or a
  // blank line; the not-ready text while no engine is loaded. Failures of the
  // engine (a prompt longer than the context among them) throw std::runtime_error.
  std::string generate_response(const std::string& prompt, int max_tokens = 300,
                                const std::string& system_instruction = kDefaultSystemInstruction);

  // With the model present: "[AI] Modell schon da." and the engine loads at once.
  // Otherwise the download window, whose completion loads the engine; returns when
  // the window has closed. Without a toolkit: "Downloader Modul nicht gefunden.".
  // A call while another download window runs does nothing and answers false.
  bool download_model_gui();

  // download_model_gui on a thread of its own; answers at once: false when a
  // download window already runs.
  bool start_download_model_gui();

  // Tokens the last generate_response produced (0 before the first; for the benchmark).
  int last_generated_tokens();

  bool model_present() const { return model_file_present(config_.model_path); }
  bool download_running() const { return downloading_.load(std::memory_order_acquire); }
  const std::filesystem::path& model_path() const { return config_.model_path; }
  // {present, loaded, downloading, path} for the settings page.
  json local_model_status() const;

  bool is_ollama_ready() const { return ollama_.is_ready(); }
  std::optional<std::string> ask_via_ollama(
      const json& messages, int max_tokens = 800,
      const std::optional<std::string>& preferred_model = {}) const {
    return ollama_.ask(messages, max_tokens, preferred_model);
  }
  OllamaStatus get_ollama_status() const { return ollama_.status(); }
  const OllamaClient& ollama() const { return ollama_; }

 private:
  // The download window's body; `slot` keeps `downloading_` set while held.
  void run_download_gui(std::shared_ptr<void> slot);
  std::shared_ptr<void> take_download_slot();

  OllamaClient ollama_;
  LocalEngineConfig config_;
  std::mutex load_mu_;
  std::unique_ptr<LlamaRuntime> llm_;  // written once under load_mu_, before the flag
  std::atomic<bool> is_local_ready_{false};
  std::mutex generate_mu_;
  std::atomic<bool> downloading_{false};
};

}  // namespace karvelt
