// Which raw Deflate the ZIP export uses, measured on a generated library: zlib at
// its default level (what Info-ZIP's `zip -6` runs), libdeflate at several levels
// and, when the build found it, ISA-L's igzip. Each compressor deflates every file
// of the library once per run on one thread (the export runs one file per thread);
// the table gives the median time of five runs, the speed-up over zlib and the
// compressed size against zlib's. The export's rule: the archive stays within 101 %
// of `zip -r -6`, so only compressors within that size are candidates.
//
//   build/deflate_choice [ENTRIES]     (library from library_floor's generator dir)
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/json_io.h"

#if KARVELT_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::string> load(const fs::path& root) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.push_back(karvelt::read_file_bytes(e.path()));
  return files;
}

size_t zlib_raw(const std::string& in, std::string& out, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  out.resize(deflateBound(&z, in.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  size_t n = z.total_out;
  deflateEnd(&z);
  return n;
}

#if KARVELT_HAVE_ISAL
size_t isal_raw(const std::string& in, std::string& out, int level) {
  static thread_local std::vector<uint8_t> level_buf(ISAL_DEF_LVL3_DEFAULT);
  isal_zstream z;
  isal_deflate_stateless_init(&z);
  z.level = static_cast<uint32_t>(level);
  z.level_buf = level_buf.data();
  z.level_buf_size = static_cast<uint32_t>(level_buf.size());
  z.end_of_stream = 1;
  z.flush = NO_FLUSH;
  out.resize(in.size() + in.size() / 8 + 1024);
  z.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uint32_t>(in.size());
  z.next_out = reinterpret_cast<uint8_t*>(out.data());
  z.avail_out = static_cast<uint32_t>(out.size());
  if (isal_deflate_stateless(&z) != COMP_OK) return in.size();  // stored would follow
  return z.total_out;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  int entries = argc > 1 ? std::atoi(argv[1]) : 10000;
  const char* env = std::getenv("KARVELT_BENCH_DIR");
  fs::path root = (env && *env ? fs::path(env) : fs::temp_directory_path()) / "karvelt-floor" /
                  ("lib-" + std::to_string(entries)) / "library";
  if (!fs::exists(root)) {
    std::fprintf(stderr, "no library at %s: run library_floor --sizes %d first\n", root.c_str(),
                 entries);
    return 2;
  }
  std::vector<std::string> files = load(root);
  size_t raw = 0;
  for (const auto& f : files) raw += f.size();
  std::printf("%zu files, %.1f MB\n", files.size(), raw / 1e6);

  struct Candidate {
    std::string name;
    std::function<size_t(const std::string&, std::string&)> run;
  };
  std::vector<Candidate> cs;
  cs.push_back(
      {"zlib 6 (zip -6)", [](const std::string& i, std::string& o) { return zlib_raw(i, o, 6); }});
  for (int level : {1, 2, 3, 4, 5, 6, 7, 8}) {
    cs.push_back(
        {"libdeflate " + std::to_string(level), [level](const std::string& i, std::string& o) {
           thread_local libdeflate_compressor* c[13] = {};
           if (!c[level]) c[level] = libdeflate_alloc_compressor(level);
           o.resize(libdeflate_deflate_compress_bound(c[level], i.size()));
           size_t n = libdeflate_deflate_compress(c[level], i.data(), i.size(), o.data(), o.size());
           return n ? n : i.size();
         }});
  }
#if KARVELT_HAVE_ISAL
  for (int level : {1, 2, 3})
    cs.push_back({"isa-l " + std::to_string(level),
                  [level](const std::string& i, std::string& o) { return isal_raw(i, o, level); }});
#else
  std::printf("(ISA-L not found by the build: its rows are left out)\n");
#endif

  double zlib_s = 0;
  size_t zlib_bytes = 0;
  std::printf("%-18s %10s %8s %12s %8s\n", "compressor", "time", "speed-up", "bytes", "size");
  for (const Candidate& c : cs) {
    std::vector<double> t;
    size_t bytes = 0;
    std::string out;
    for (int run = 0; run < 6; ++run) {
      bytes = 0;
      auto t0 = Clock::now();
      for (const auto& f : files) bytes += c.run(f, out);
      if (run) t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    double s = t[t.size() / 2];
    if (zlib_s == 0) {
      zlib_s = s;
      zlib_bytes = bytes;
    }
    std::printf("%-18s %8.1f ms %7.2fx %12zu %7.2f%%\n", c.name.c_str(), s * 1e3, zlib_s / s, bytes,
                100.0 * static_cast<double>(bytes) / static_cast<double>(zlib_bytes));
  }
  return 0;
}
