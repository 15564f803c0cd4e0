// The in-process engine against a minimal direct llama.cpp loop over the same model
// with the same threads, context, sampling chain and seed, generating the same
// number of tokens: tokens per second of generate_response in percent of the direct
// loop (goal >= 95 %). Then the engine's load time and the RSS it adds (the model is
// held once, read into memory and repacked; goal: growth <= file size + KV cache +
// 50 MB), and the RSS a streamed 1 GiB download from the service stand-in adds
// (goal <= 20 MB).
//
//   build/local_engine_bench [--tokens N] [--rounds N] [--threads N] [--no-download]
//
// On a busy machine use a few threads (--threads 2): llama.cpp's threads wait for
// each other at every step, so one descheduled thread stalls them all.
//
// Models: the tests' tiny model and, when written (`make bench` writes it), the larger
// random Q4_0 model in build/fixtures.
#ifdef KARVELT_HAVE_LLAMA
#include <llama.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/unit/ai/fake_server.h"
#include "local_ai/local_engine.h"
#include "local_ai/model_download.h"
#include "platform/toolkit_headless.h"

namespace fs = std::filesystem;
using namespace karvelt;
using Clock = std::chrono::steady_clock;

namespace {

// A line of /proc/self/status in bytes ("VmRSS", "RssAnon", "RssFile").
long long status_bytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line, prefix = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::atoll(line.c_str() + prefix.size()) * 1024;
  return 0;
}

// Resident set size of this process in bytes.
long long rss_bytes() { return status_bytes("VmRSS"); }

double mib(long long bytes) { return static_cast<double>(bytes) / 1048576.0; }

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

const char* kPrompt =
    "Du bist Brom, ein mürrischer Zwergenschmied in der Stadt Eisenwacht. Ein Abenteurer betritt "
    "deine Schmiede und fragt nach einem Schwert, das Drachenschuppen durchdringen kann. Antworte "
    "in deiner Rolle.";

#ifdef KARVELT_HAVE_LLAMA

void quiet(ggml_log_level, const char*, void*) {}

// The minimal loop: the same steps the engine takes, with nothing around them.
struct DirectLoop {
  llama_model* model = nullptr;
  llama_context* ctx = nullptr;
  llama_sampler* chain = nullptr;

  DirectLoop(const fs::path& path, const LlamaSettings& s, const SamplingSettings& sp) {
    llama_log_set(quiet, nullptr);
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = s.n_gpu_layers;
    mp.load_mode = LLAMA_LOAD_MODE_NONE;  // as the engine loads
    model = llama_model_load_from_file(path.c_str(), mp);
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = static_cast<uint32_t>(s.n_ctx);
    cp.n_batch = static_cast<uint32_t>(s.n_ctx);
    cp.n_seq_max = 1;
    cp.n_threads = cp.n_threads_batch = llama_threads_for(s.n_threads);
    cp.no_perf = true;
    ctx = llama_init_from_model(model, cp);
    llama_sampler_chain_params chp = llama_sampler_chain_default_params();
    chp.no_perf = true;
    chain = llama_sampler_chain_init(chp);
    llama_sampler_chain_add(chain, llama_sampler_init_top_k(sp.top_k));
    llama_sampler_chain_add(chain, llama_sampler_init_top_p(sp.top_p, 1));
    llama_sampler_chain_add(chain, llama_sampler_init_min_p(sp.min_p, 1));
    llama_sampler_chain_add(chain, llama_sampler_init_temp(sp.temperature));
    llama_sampler_chain_add(chain, llama_sampler_init_dist(s.seed));
  }
  ~DirectLoop() {
    llama_sampler_free(chain);
    llama_free(ctx);
    llama_model_free(model);
  }

  // Generates exactly `count` tokens (or fewer at an end-of-generation token).
  int run(const std::string& prompt, int count) {
    const llama_vocab* vocab = llama_model_get_vocab(model);
    std::vector<llama_token> tokens(prompt.size() + 8);
    int n = llama_tokenize(vocab, prompt.data(), static_cast<int32_t>(prompt.size()), tokens.data(),
                           static_cast<int32_t>(tokens.size()), true, false);
    tokens.resize(static_cast<size_t>(n));
    llama_memory_clear(llama_get_memory(ctx), true);
    llama_decode(ctx, llama_batch_get_one(tokens.data(), n));
    char buf[256];
    int made = 0;
    for (int i = 0; i < count; ++i) {
      llama_token tok = llama_sampler_sample(chain, ctx, -1);
      if (llama_vocab_is_eog(vocab, tok)) break;
      llama_token_to_piece(vocab, tok, buf, sizeof buf, 0, false);
      ++made;
      if (i + 1 == count) break;
      llama_decode(ctx, llama_batch_get_one(&tok, 1));
    }
    return made;
  }
};

void bench_model(const fs::path& model, int tokens, int rounds, int threads) {
  if (!fs::exists(model)) {
    std::printf("%s: missing (make bench writes it)\n", model.filename().c_str());
    return;
  }
  const long long file = static_cast<long long>(fs::file_size(model));
  std::printf("\n== %s (%.1f MiB)\n", model.filename().c_str(), mib(file));

  fs::path dir = fs::temp_directory_path() / ("karvelt-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "library" / "models");
  fs::path placed = dir / "library" / "models" / kModelFileName;
  fs::remove(placed);
  fs::create_symlink(fs::absolute(model), placed);

  LocalEngineConfig cfg;
  cfg.model_path = placed;
  cfg.llama.seed = 4242;
  cfg.llama.n_threads = threads;
  const long long rss_before = rss_bytes();
  const long long anon_before = status_bytes("RssAnon");
  auto t0 = Clock::now();
  AI_Engine engine(OllamaClient("http://127.0.0.1:9", nullptr), false, cfg);
  engine.load_engine();
  const double load_s = seconds_since(t0);
  const long long rss_loaded = rss_bytes();
  if (!engine.is_local_ready()) {
    std::printf("engine did not load\n");
    return;
  }

  std::printf("load: %.3f s, RSS +%.1f MiB after load (file %.1f MiB)\n", load_s,
              mib(rss_loaded - rss_before), mib(file));

  // The first answer touches every page of the mapping; its RSS is the one that counts.
  engine.generate_response(kPrompt, 8);
  const long long rss_warm = rss_bytes();
  std::printf("RSS +%.1f MiB after the first answer (anonymous +%.1f MiB, file-backed %.1f MiB)\n",
              mib(rss_warm - rss_before), mib(status_bytes("RssAnon") - anon_before),
              mib(status_bytes("RssFile")));

  DirectLoop direct(placed, cfg.llama, cfg.sampling);
  std::vector<double> engine_tps, direct_tps;
  const std::string direct_prompt = inprocess_prompt(kPrompt, kDefaultSystemInstruction);
  for (int r = 0; r < rounds; ++r) {
    // The direct loop makes as many tokens as the engine's answer had (a stop string
    // may end it early); every other round it runs first, so neither side always
    // meets a warmer cache.
    double engine_s = 0, direct_s = 0;
    int made = 0, direct_made = 0;
    auto run_engine = [&] {
      auto a = Clock::now();
      engine.generate_response(kPrompt, tokens);
      engine_s = seconds_since(a);
      made = engine.last_generated_tokens();
    };
    auto run_direct = [&](int count) {
      auto b = Clock::now();
      direct_made = direct.run(direct_prompt, count);
      direct_s = seconds_since(b);
    };
    if (r % 2 == 0) {
      run_engine();
      run_direct(made);
    } else {
      run_direct(tokens);
      run_engine();
      if (made != direct_made) run_direct(made);  // the same count, measured again
    }
    if (made < 4 || made != direct_made) continue;  // a stop string right away measures nothing
    engine_tps.push_back(made / engine_s);
    direct_tps.push_back(direct_made / direct_s);
  }
  if (engine_tps.empty()) {
    std::printf("no measurable answer\n");
    return;
  }
  std::sort(engine_tps.begin(), engine_tps.end());
  std::sort(direct_tps.begin(), direct_tps.end());
  double e = engine_tps[engine_tps.size() / 2];
  double d = direct_tps[direct_tps.size() / 2];
  std::printf(
      "tokens/s (median of %zu, prompt included, %d threads): engine %.1f, direct %.1f -> %.1f "
      "%%\n",
      engine_tps.size(), llama_threads_for(threads), e, d, 100.0 * e / d);
  fs::remove_all(dir);
}

#endif

// A 1 GiB body from the stand-in through the download window's transfer, with the
// peak RSS sampled every 5 ms.
void bench_download() {
  std::printf("\n== streamed 1 GiB download\n");
  testing_support::FakeServer service("fake_service");
  const uint64_t size = uint64_t{1} << 30;
  service.script(
      json::array({{{"method", "GET"}, {"path", "/big.gguf"}, {"generate_bytes", size}}}));
  fs::path dir = fs::temp_directory_path() / ("karvelt-bench-dl-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  HeadlessToolkit tools;
  auto window = tools.open_window(model_download_window_spec());
  std::atomic<bool> done{false};
  std::atomic<long long> peak{0};
  const long long before = rss_bytes();
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), rss_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto t0 = Clock::now();
  DownloadOutcome out = download_model_file(*window, ModelSource{service.url + "/big.gguf", ""},
                                            dir / "model.gguf", http_stream_get());
  double secs = seconds_since(t0);
  done = true;
  sampler.join();
  std::printf("%s in %.2f s (%.0f MiB/s), RSS +%.1f MiB at peak\n",
              out.kind == DownloadOutcome::Kind::kDone ? "done" : ("failed: " + out.error).c_str(),
              secs, mib(static_cast<long long>(size)) / secs, mib(peak - before));
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  int tokens = 128, rounds = 5, threads = 0;
  bool download = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tokens" && i + 1 < argc)
      tokens = std::atoi(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc)
      rounds = std::atoi(argv[++i]);
    else if (a == "--threads" && i + 1 < argc)
      threads = std::atoi(argv[++i]);
    else if (a == "--no-download")
      download = false;
  }
#ifdef KARVELT_HAVE_LLAMA
  bench_model(KARVELT_TINY_MODEL, tokens, rounds, threads);
  bench_model(KARVELT_BENCH_MODEL, tokens, rounds, threads);
#else
  std::printf("built without llama.cpp: no engine figures\n");
#endif
  if (download) bench_download();
  return 0;
}
