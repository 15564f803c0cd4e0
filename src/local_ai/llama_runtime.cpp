#include "local_ai/llama_runtime.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "local_ai/completion_text.h"

#ifdef KARVELT_HAVE_LLAMA
#include <llama.h>
#endif

namespace karvelt {

// A positive request is taken as it is; otherwise half the hardware threads are used, so 8 gives
// 4. hardware_concurrency() may answer 0 when it cannot tell, and 0 or 1 halves to 0, which max
// lifts to 1.
int llama_threads_for(int requested) {
  if (requested > 0) return requested;
  unsigned hw = std::thread::hardware_concurrency();
  return std::max(1, static_cast<int>(hw / 2));
}

#ifndef KARVELT_HAVE_LLAMA

struct LlamaRuntime::Impl {};

std::unique_ptr<LlamaRuntime> LlamaRuntime::load(const std::filesystem::path&, const LlamaSettings&,
                                                 const SamplingSettings&) {
  // AI_Engine::load_engine() catches this and logs it, so a build without the library keeps
  // running with no local model.
  throw std::runtime_error("engine library missing");
}
LlamaRuntime::LlamaRuntime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LlamaRuntime::~LlamaRuntime() = default;
std::string LlamaRuntime::complete(const CompletionRequest&) {
  throw std::runtime_error("engine library missing");
}
int LlamaRuntime::context_size() const { return 0; }
int LlamaRuntime::count_tokens(const std::string&) const { return 0; }
int LlamaRuntime::threads() const { return 0; }

#else

namespace {

// llama.cpp writes its diagnostics to standard error unless told otherwise. They are
// dropped, except the error lines of a load in progress, which become the failure's
// description (llama_model_load_from_file only answers null).
struct LogCapture {
  std::mutex mu;
  bool capturing = false;
  // Remembers the level of the last full line, because a continuation carries no severity of its
  // own.
  bool last_was_error = false;
  std::string errors;
};

LogCapture& log_capture() {
  static LogCapture* capture = new LogCapture;  // never destroyed: detached threads may log late
  return *capture;
}

// Called by llama.cpp for each piece of log text. After the error "bad file", a continuation " x"
// is glued on to give "bad file x", while a new error "stop" gives "bad file x; stop".
void quiet_log(ggml_log_level level, const char* text, void*) {
  LogCapture& c = log_capture();
  std::lock_guard<std::mutex> lock(c.mu);
  if (!c.capturing) return;
  bool error = level == GGML_LOG_LEVEL_ERROR || (level == GGML_LOG_LEVEL_CONT && c.last_was_error);
  if (level != GGML_LOG_LEVEL_CONT) c.last_was_error = level == GGML_LOG_LEVEL_ERROR;
  // The size is tested before appending, so the text may pass 2000 by one last piece.
  if (!error || c.errors.size() > 2000) return;
  std::string line = text ? text : "";
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  if (line.empty()) return;
  if (!c.errors.empty() && level != GGML_LOG_LEVEL_CONT) c.errors += "; ";
  c.errors += line;
}

// The log callback goes in first, so that output of the backend's own start is dropped too.
void init_backend_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    llama_log_set(quiet_log, nullptr);
    llama_backend_init();
  });
}

// One load at a time in the process, so the captured error lines belong to it.
std::mutex& load_mutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// Ends the capture as well as reading it, so later log lines are ignored until the next load()
// starts one.
std::string take_errors(const char* fallback) {
  LogCapture& c = log_capture();
  std::lock_guard<std::mutex> lock(c.mu);
  c.capturing = false;
  std::string e = c.errors.empty() ? fallback : c.errors;
  c.errors.clear();
  return e;
}

}  // namespace

struct LlamaRuntime::Impl {
  llama_model* model = nullptr;
  llama_context* ctx = nullptr;
  llama_sampler* sampler = nullptr;
  int n_threads = 1;
  // The sampler and the context go before the model, because the context still refers to it. The
  // null tests let a load that failed halfway free just what it had made.
  ~Impl() {
    if (sampler) llama_sampler_free(sampler);
    if (ctx) llama_free(ctx);
    if (model) llama_model_free(model);
  }
};

std::unique_ptr<LlamaRuntime> LlamaRuntime::load(const std::filesystem::path& path,
                                                 const LlamaSettings& settings,
                                                 const SamplingSettings& sampling) {
  init_backend_once();
  std::lock_guard<std::mutex> serial(load_mutex());
  {
    // This lock is held only for the reset. quiet_log() takes the same mutex while the model
    // loads, so keeping it longer would deadlock.
    LogCapture& c = log_capture();
    std::lock_guard<std::mutex> lock(c.mu);
    c.capturing = true;
    c.last_was_error = false;
    c.errors.clear();
  }
  // Owns each handle from the moment it is made, so the throws below free the model and context.
  auto impl = std::make_unique<Impl>();
  impl->n_threads = llama_threads_for(settings.n_threads);

  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = settings.n_gpu_layers;
  // The CPU backend repacks quantised weights (Q4_0, Q4_K, ...) into its own layout
  // for faster kernels. Over a memory-mapped file that keeps the file's pages resident
  // beside the repacked copy, about twice the model in RSS; read into memory instead,
  // the process holds the model once.
  mp.load_mode = LLAMA_LOAD_MODE_NONE;
  impl->model = llama_model_load_from_file(path.c_str(), mp);
  if (!impl->model) throw std::runtime_error(take_errors("llama.cpp could not load the model"));

  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = static_cast<uint32_t>(settings.n_ctx);
  cp.n_batch = static_cast<uint32_t>(settings.n_ctx);  // a whole prompt in one decode
  // One sequence is enough, since complete() clears the memory and starts afresh for each request.
  cp.n_seq_max = 1;
  cp.n_threads = impl->n_threads;
  cp.n_threads_batch = impl->n_threads;
  cp.no_perf = true;
  impl->ctx = llama_init_from_model(impl->model, cp);
  if (!impl->ctx) throw std::runtime_error(take_errors("llama.cpp could not create a context"));
  // Called for its side effect: it ends the capture and drops error lines of a load that succeeded
  // after all.
  take_errors("");

  llama_sampler_chain_params sp = llama_sampler_chain_default_params();
  sp.no_perf = true;
  impl->sampler = llama_sampler_chain_init(sp);
  // The chain runs in the order of adding: the first three narrow the candidates, temperature
  // reshapes their odds and the last one draws. The 1 passed to top-p and min-p keeps at least one
  // candidate. The seed is set only here, so the random sequence runs on from one completion to
  // the next.
  llama_sampler_chain_add(impl->sampler, llama_sampler_init_top_k(sampling.top_k));
  llama_sampler_chain_add(impl->sampler, llama_sampler_init_top_p(sampling.top_p, 1));
  llama_sampler_chain_add(impl->sampler, llama_sampler_init_min_p(sampling.min_p, 1));
  llama_sampler_chain_add(impl->sampler, llama_sampler_init_temp(sampling.temperature));
  llama_sampler_chain_add(impl->sampler, llama_sampler_init_dist(settings.seed));
  return std::unique_ptr<LlamaRuntime>(new LlamaRuntime(std::move(impl)));
}

LlamaRuntime::LlamaRuntime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LlamaRuntime::~LlamaRuntime() = default;

// Asks the context for its real size, which need not equal the n_ctx that was requested.
int LlamaRuntime::context_size() const { return static_cast<int>(llama_n_ctx(impl_->ctx)); }
int LlamaRuntime::threads() const { return impl_->n_threads; }

namespace {

// The tokens of `text` with the start-of-text token; special-token text in it (user
// text among it) stays plain text.
std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text) {
  // Keeps the casts to int32_t below in range.
  if (text.size() > static_cast<size_t>(INT_MAX / 2))
    throw std::runtime_error("Prompt zu lang für den Kontext");
  const int32_t len = static_cast<int32_t>(text.size());
  // With no room for output the call answers the needed count as a negative number: -12 means 12
  // tokens, which sizes the vector for the second call.
  int32_t n = llama_tokenize(vocab, text.data(), len, nullptr, 0, true, false);
  std::vector<llama_token> tokens(static_cast<size_t>(n < 0 ? -n : n));
  n = llama_tokenize(vocab, text.data(), len, tokens.data(), static_cast<int32_t>(tokens.size()),
                     true, false);
  if (n < 0) throw std::runtime_error("Prompt konnte nicht zerlegt werden");
  tokens.resize(static_cast<size_t>(n));
  return tokens;
}

}  // namespace

// Uses the same tokenize() as complete(), so for the same string this is the number complete()
// compares with the context size. It throws as tokenize() does.
int LlamaRuntime::count_tokens(const std::string& text) const {
  return static_cast<int>(tokenize(llama_model_get_vocab(impl_->model), text).size());
}

std::string LlamaRuntime::complete(const CompletionRequest& request) {
  last_generated_ = 0;
  const llama_vocab* vocab = llama_model_get_vocab(impl_->model);
  const int n_ctx = context_size();
  std::vector<llama_token> tokens = tokenize(vocab, request.prompt);
  const int n_prompt = static_cast<int>(tokens.size());
  // At least one place must stay free for the answer: with a context of 4096, a prompt of 4095
  // tokens passes and one of 4096 is refused.
  if (n_prompt >= n_ctx)
    throw std::runtime_error("Prompt zu lang für den Kontext (" + std::to_string(n_prompt) +
                             " Tokens, höchstens " + std::to_string(n_ctx - 1) + ")");
  const int room = n_ctx - n_prompt;
  // With 1000 places left, a max_tokens of 300 gives 300, while 5000 gives 1000, and so does 0 or
  // a negative value.
  const int limit = request.max_tokens <= 0 ? room : std::min(request.max_tokens, room);

  // Without this the new prompt would continue the text of the previous completion.
  llama_memory_clear(llama_get_memory(impl_->ctx), true);
  if (llama_decode(impl_->ctx, llama_batch_get_one(tokens.data(), n_prompt)) != 0)
    throw std::runtime_error("llama.cpp konnte den Prompt nicht verarbeiten");

  CompletionText text(request.stops);
  std::string piece;
  for (int i = 0; i < limit; ++i) {
    // Index -1 picks the output of the last token decoded, first the prompt's end and later the
    // token from the previous round.
    llama_token tok = llama_sampler_sample(impl_->sampler, impl_->ctx, -1);
    if (llama_vocab_is_eog(vocab, tok)) break;
    piece.resize(64);
    int32_t m = llama_token_to_piece(vocab, tok, piece.data(), static_cast<int32_t>(piece.size()),
                                     0, false);
    // A negative result is the size needed: -80 means the 64 bytes were too few and the second
    // call gets 80.
    if (m < 0) {
      piece.resize(static_cast<size_t>(-m));
      m = llama_token_to_piece(vocab, tok, piece.data(), static_cast<int32_t>(piece.size()), 0,
                               false);
    }
    piece.resize(static_cast<size_t>(std::max(m, 0)));
    // Counts tokens that yield no text and the one that completes a stop string, but not the end
    // token, which left the loop above.
    ++last_generated_;
    if (text.add(piece)) break;
    // The last token needs no decoding because nothing is sampled after it.
    if (i + 1 == limit) break;
    if (llama_decode(impl_->ctx, llama_batch_get_one(&tok, 1)) != 0)
      throw std::runtime_error("llama.cpp konnte nicht weiterrechnen");
  }
  return text.answer();
}

#endif

}  // namespace karvelt
