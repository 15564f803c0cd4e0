// The update download and installation, measured (printed, never asserted):
//   - a download of N MiB (default 500) with a known size from the service stand-in,
//     through the job's path (64 KiB pieces to disk, progress once per percent),
//     beside a plain libcurl write of the same answer to a file;
//   - the RSS growth during the job's download, and the number of progress calls;
//   - the Ed25519 check over the downloaded file, mapped read-only;
//   - one installation copy (stage and swap) of a real bundle: this build's
//     executable and the repository's web_creator/.
//
//   build/update_bench     KARVELT_BENCH_UPDATE_MIB: size; KARVELT_BENCH_DIR: where
#include <curl/curl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "config/paths.h"
#include "platform/http_client.h"
#include "update/install_mode.h"
#include "update/updater.h"

extern char** environ;
namespace fs = std::filesystem;
using namespace karvelt;
using Clock = std::chrono::steady_clock;

namespace {

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string k;
  long v = 0;
  while (f >> k) {
    if (k == "VmRSS:") {
      f >> v;
      return v;
    }
  }
  return 0;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Fake {
  pid_t pid = 0;
  std::string url;
  Fake() {
    std::string exe = (executable_dir() / "fake_service").string();
    char* argv[] = {exe.data(), const_cast<char*>("--port"), const_cast<char*>("0"), nullptr};
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ) != 0) std::exit(1);
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fds[0]);
    url = "http://127.0.0.1:" + line.substr(15);
  }
  ~Fake() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

size_t to_file(char* p, size_t, size_t n, void* f) {
  return std::fwrite(p, 1, n, static_cast<FILE*>(f));
}

}  // namespace

int main() {
  const char* mib_env = std::getenv("KARVELT_BENCH_UPDATE_MIB");
  const uint64_t mib = mib_env ? std::strtoull(mib_env, nullptr, 10) : 500;
  const uint64_t bytes = mib << 20;
  const char* dir_env = std::getenv("KARVELT_BENCH_DIR");
  fs::path dir = fs::path(dir_env ? dir_env : fs::temp_directory_path().string()) /
                 ("karvelt-update-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Fake fake;
  {
    HttpRequest r;
    r.method = "POST";
    r.url = fake.url + "/__script";
    r.body = "[{\"path\":\"/big.zip\",\"generate_bytes\":" + std::to_string(bytes) + "}]";
    http_request(r);
  }
  const std::string url = fake.url + "/big.zip";

  // Plain libcurl into a file.
  {
    FILE* f = std::fopen((dir / "plain.bin").c_str(), "wb");
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, to_file);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, f);
    auto t = Clock::now();
    curl_easy_perform(c);
    std::fclose(f);
    double s = seconds_since(t);
    curl_easy_cleanup(c);
    std::printf("plain libcurl to file:   %8.1f MB/s (%llu MiB in %.2f s)\n", bytes / 1e6 / s,
                static_cast<unsigned long long>(mib), s);
    fs::remove(dir / "plain.bin");
  }

  // The job's download path.
  {
    std::atomic<long> peak{0};
    std::atomic<bool> running{true};
    const long base = rss_kib();
    std::thread sampler([&] {
      while (running) {
        peak = std::max(peak.load(), rss_kib());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    HttpRequest req;
    req.url = url;
    req.connect_timeout_ms = 60000;
    req.idle_timeout_ms = 60000;
    req.timeout_ms = 0;
    DownloadOptions o;
    o.chunk_bytes = 64u << 10;
    int calls = 0, last = -1;
    o.on_progress = [&](uint64_t done, uint64_t total) {
      int p = total ? static_cast<int>(done * 100 / total) : -1;
      if (p >= 0 && p != last && p < 100) {
        last = p;
        ++calls;
      }
      return true;
    };
    auto t = Clock::now();
    HttpStreamResult r = http_download_to_file(req, dir / "update.zip", o);
    double s = seconds_since(t);
    ++calls;  // the 100 after the last piece
    running = false;
    sampler.join();
    std::printf("update job download:     %8.1f MB/s (%.2f s)%s\n", bytes / 1e6 / s, s,
                r.ok() ? "" : (" FAILED: " + r.error).c_str());
    std::printf("RSS growth during job:   %8.1f MiB\n", (peak.load() - base) / 1024.0);
    std::printf("progress calls:          %8d\n", calls);
  }

  // The signature over the mapped file.
  {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    unsigned char raw[32];
    size_t rl = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &rl);
    std::string content;
    {
      // Signing needs the bytes once in memory here; the check below does not.
      std::ifstream f(dir / "update.zip", std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(f), {});
    }
    unsigned char sig[64];
    size_t sl = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig, &sl, reinterpret_cast<const unsigned char*>(content.data()),
                   content.size());
    EVP_MD_CTX_free(ctx);
    content.clear();
    content.shrink_to_fit();
    auto t = Clock::now();
    try {
      verify_file_signature(dir / "update.zip", std::string(reinterpret_cast<char*>(sig), 64),
                            std::string(reinterpret_cast<char*>(raw), 32));
      std::printf("signature check:         %8.3f s (mapped, %llu MiB)\n", seconds_since(t),
                  static_cast<unsigned long long>(mib));
    } catch (const std::exception& e) {
      std::printf("signature check FAILED: %s\n", e.what());
    }
    EVP_PKEY_free(key);
    fs::remove(dir / "update.zip");
  }

  // One installation copy of a real bundle.
  {
    fs::path src = dir / "new", old = dir / "old";
    for (const fs::path& b : {src, old}) {
      fs::create_directories(b);
      fs::copy_file(executable_dir() / "karvelt", b / "karvelt");
      fs::copy(fs::path(KARVELT_SOURCE_DIR) / "web_creator", b / "web_creator",
               fs::copy_options::recursive | fs::copy_options::skip_symlinks);
    }
    auto t = Clock::now();
    try {
      install_copy_attempt(src / "karvelt", old / "karvelt");
      std::printf("installation copy:       %8.3f s (executable %.1f MiB and web_creator/)\n",
                  seconds_since(t), fs::file_size(src / "karvelt") / 1048576.0);
    } catch (const std::exception& e) {
      std::printf("installation copy FAILED: %s\n", e.what());
    }
  }
  fs::remove_all(dir);
  return 0;
}
