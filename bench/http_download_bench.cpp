// Memory and speed of streamed downloads: 1 GiB from the service stand-in on
// loopback, once streamed and dropped and once written to a file in 1 MiB pieces
// (http_download_to_file, as the model and Ollama downloads use it). Prints the
// resident set before, its peak during the transfer (sampled after every piece), the
// growth and the rate. Goal: growth at most 20 MB.
//
//   build/http_download_bench [bytes]        KARVELT_BENCH_DIR: where the file goes
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/json_io.h"
#include "config/paths.h"
#include "platform/http_client.h"
#include "platform/process.h"

namespace karvelt {
namespace {
namespace fs = std::filesystem;

// The second number in /proc/self/statm is the resident set, counted in pages. The page size
// divided by 1024 turns it into KiB: with pages of 4096 bytes the factor is 4, so 2560 resident
// pages answer 10240. Both numbers stay 0 when the file cannot be read.
long rss_kib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// before and peak are KiB from rss_kib(), bytes is the payload received; print() turns them all
// into MiB.
struct Figures {
  long before = 0, peak = 0;
  double seconds = 0;
  uint64_t bytes = 0;
  std::string error;
};

void print(const char* what, const Figures& f) {
  std::printf(
      "%-28s %8.1f MiB in %6.2f s  %7.1f MiB/s   RSS %6.1f -> peak %6.1f MiB (growth %5.1f "
      "MiB)%s%s\n",
      what, f.bytes / 1048576.0, f.seconds, f.bytes / 1048576.0 / f.seconds, f.before / 1024.0,
      f.peak / 1024.0, (f.peak - f.before) / 1024.0, f.error.empty() ? "" : "  ERROR ",
      f.error.c_str());
}

int run(int argc, char** argv) {
  uint64_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (1ull << 30);
  // Port 0 lets the system choose a free port, so the child has to report the port in its first
  // output line.
  SpawnOptions o;
  o.argv = {(executable_dir() / "fake_service").string(), "--port", "0"};
  std::string error;
  auto fake = ChildProcess::start(o, &error);
  if (!fake) {
    std::fprintf(stderr, "cannot start fake_service: %s\n", error.c_str());
    return 1;
  }
  std::string line;
  if (fake->read_line(&line, 10000) != ChildProcess::Read::kLine ||
      line.rfind("FAKE_LISTENING ", 0) != 0) {
    std::fprintf(stderr, "fake_service did not start\n");
    return 1;
  }
  // "FAKE_LISTENING " is 15 characters long, so what follows it is the port number.
  std::string base = "http://127.0.0.1:" + line.substr(15);
  HttpRequest script;
  script.method = "POST";
  script.url = base + "/__script";
  // The rule has to be posted before the downloads: it ties /blob to a body of `size` generated
  // bytes, which both transfers below then fetch.
  json rule = json::object();
  rule["path"] = "/blob";
  rule["generate_bytes"] = size;
  rule["content_type"] = "application/octet-stream";
  script.body = json::array({rule}).dump();
  http_request(script);

  HttpRequest get;
  get.url = base + "/blob";
  get.timeout_ms = 0;
  get.idle_timeout_ms = 30000;
  get.identity_encoding = true;

  {
    Figures f;
    // Both start at the same value, so the growth reads 0 if no later sample is higher.
    f.before = f.peak = rss_kib();
    auto t0 = std::chrono::steady_clock::now();
    uint64_t since = 0;
    HttpStreamHandlers h;
    h.on_chunk = [&](std::string_view c) {
      // Chunks may be of any size, so their lengths are added up and the resident set is sampled
      // once at least 1 MiB has come in since the last sample. Reading /proc for every small chunk
      // would slow the transfer being timed.
      since += c.size();
      if (since >= (1u << 20)) {
        since = 0;
        f.peak = std::max(f.peak, rss_kib());
      }
      return true;
    };
    HttpStreamResult r = http_stream(get, h);
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.bytes = r.received;
    f.error = r.error;
    print("streamed, dropped", f);
  }
  {
    const char* dir = std::getenv("KARVELT_BENCH_DIR");
    // The process id in the name keeps two runs in the same folder from writing to one file.
    fs::path target = fs::path(dir ? dir : fs::temp_directory_path().string()) /
                      ("karvelt-download-bench-" + std::to_string(::getpid()) + ".bin");
    Figures f;
    f.before = f.peak = rss_kib();
    DownloadOptions d;
    d.on_progress = [&](uint64_t done, uint64_t) {
      // Here the byte count comes from the last progress call, not from the result as in the first
      // transfer.
      f.bytes = done;
      f.peak = std::max(f.peak, rss_kib());
      return true;
    };
    auto t0 = std::chrono::steady_clock::now();
    HttpStreamResult r = http_download_to_file(get, target, d);
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.error = r.error;
    print("to a file, 1 MiB pieces", f);
    // With an error code, remove() does not throw when it fails.
    std::error_code ec;
    fs::remove(target, ec);
  }
  fake->stop(2000);
  return 0;
}

}  // namespace
}  // namespace karvelt

int main(int argc, char** argv) { return karvelt::run(argc, argv); }
