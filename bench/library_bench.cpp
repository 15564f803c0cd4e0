// Library listings and the ZIP export over generated libraries of 1,000 and 10,000
// entries, each figure printed beside the time to merely read the same files once
// and (for the export) beside Info-ZIP's `zip -r -6` of the same tree.
//
// Workload per entry: Markdown of 1 to 6 KB of word text, a JSON record that holds
// the Markdown and the entry's fields; every tenth record carries a data-URL image
// of about 24 KB, a third have no image at all (so the listing falls back to the
// Markdown head), the rest an image address. Two libraries per size: all entries in
// one folder (the category listing) and entries spread over the seven folders (the
// all-files listing and the export).
//
//   build/library_bench [--benchmark_filter=...]      KARVELT_BENCH_DIR: where to generate
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/json_io.h"
#include "library/exports.h"
#include "library/entity_types.h"
#include "library/file_manager.h"
#include "library/listing.h"

namespace karvelt {
namespace {
namespace fs = std::filesystem;

// Several words hold umlauts, so the generated text has multi-byte UTF-8 in it: "Höhle" has five
// letters and six bytes.
const char* kWords[] = {"Goblin", "Schwert", "Drache",  "und",      "der",      "die",
                        "das",    "Höhle",   "Feuer",   "Zauber",   "Rüstung",  "Trank",
                        "Wald",   "Burg",    "König",   "Magier",   "Pfeil",    "Schild",
                        "Dunkel", "Licht",   "Stärke",  "Geschick", "Weisheit", "Charisma",
                        "Würfel", "Angriff", "Schaden", "Treffer",  "Runde",    "Abenteuer",
                        "Gold",   "Karte",   "Turm",    "alt",      "neu",      "groß"};

// The subfolder is appended to the temp folder only; a folder named by the environment variable is
// used as it stands.
fs::path bench_dir() {
  const char* env = std::getenv("KARVELT_BENCH_DIR");
  return env ? fs::path(env) : fs::temp_directory_path() / "karvelt-library-bench";
}

void put(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// Stops after the word that reaches `bytes`, so the text can run over by part of a word and its
// separator. Every twelfth word ends its line.
std::string words(std::mt19937& rng, size_t bytes) {
  std::string s;
  std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
  size_t line = 0;
  while (s.size() < bytes) {
    s += kWords[pick(rng)];
    if (++line % 12 == 0)
      s += "\n";
    else
      s += ' ';
  }
  return s;
}

// Generates (once per size and layout) and answers the library root.
fs::path library(int entries, bool spread) {
  // ensure() builds the same path, for example "spread-10000"; the two expressions must stay
  // alike, or the marker would be looked for in the wrong place.
  fs::path root = bench_dir() / ((spread ? "spread-" : "one-") + std::to_string(entries));
  fs::remove_all(root);
  // Seeded by size and layout, 70001 for 10,000 spread entries and 70000 for the same number in
  // one folder, so generating again gives the same texts.
  std::mt19937 rng(entries * 7 + spread);
  std::uniform_int_distribution<size_t> md_size(1024, 6144);
  std::string image_bytes;
  // 18,000 bytes become 24,000 characters of base64, four for every three bytes.
  for (int i = 0; i < 18000; ++i) image_bytes.push_back(static_cast<char>(rng()));
  std::string data_url = "data:image/png;base64," + base64_encode(image_bytes);
  // The folders of all types are made in both layouts, even where only "creatures" gets entries.
  for (const EntityType& e : kEntityTypes) fs::create_directories(root / e.folder);
  for (int i = 0; i < entries; ++i) {
    const std::string folder(spread ? kEntityTypes[i % kEntityTypes.size()].folder : "creatures");
    // The running number keeps the names apart, since the words repeat.
    std::string name = "Eintrag_" + std::to_string(i) + "_" + kWords[i % std::size(kWords)];
    std::string md = "# " + name + "\n\n" + words(rng, md_size(rng));
    json rec = json::object();
    rec["type"] = "creature";
    rec["data"] =
        json{{"name", name},      {"cr", i % 20},           {"hp", 7 + i % 90},
             {"ac", 10 + i % 10}, {"alignment", "neutral"}, {"description", words(rng, 200)}};
    // Out of 30 entries in a row, 3 carry the data URL (0, 10, 20), 18 an address, and the 9 other
    // multiples of three (3, 6, ... 27) no image.
    if (i % 10 == 0)
      rec["data"]["imageUrl"] = data_url;
    else if (i % 3 != 0)
      rec["data"]["imageUrl"] = "https://images.example/" + std::to_string(i) + ".png";
    rec["markdown"] = md;
    put(root / folder / (name + ".md"), md);
    put(root / folder / (name + ".json"), dump_json(rec, 4, JsonEscape::kKeepUnicode));
  }
  // The marker lies beside the library, so the export does not pack it.
  put(root.parent_path() / (root.filename().string() + ".complete"), "");
  return root;
}

// library() writes the marker last, so a generation that was broken off leaves none and the next
// ensure() starts again from an empty folder.
bool generated(const fs::path& root) {
  return fs::exists(root.parent_path() / (root.filename().string() + ".complete"));
}

fs::path ensure(int entries, bool spread) {
  fs::path root = bench_dir() / ((spread ? "spread-" : "one-") + std::to_string(entries));
  return generated(root) ? root : library(entries, spread);
}

// Reads a file into a reused buffer; answers the bytes read.
std::string_view read_all(const fs::path& p, size_t limit = 0) {
  // The answered view points into this buffer and holds only until the next call on the same
  // thread; a caller must be done with one file before it reads another.
  static thread_local std::vector<char> buf(1 << 20);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  size_t total = 0;
  for (;;) {
    if (total == buf.size()) buf.resize(buf.size() * 2);
    size_t want = buf.size() - total;
    // With a limit, `want` falls to 0 once that many bytes are read, and this ends the loop.
    // Without one, `want` is at least 1, as a full buffer has just been doubled, and the loop ends
    // at the end of the file or on an error.
    if (limit) want = std::min(want, limit - total);
    if (want == 0) break;
    ssize_t n = ::read(fd, buf.data() + total, want);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  return std::string_view(buf.data(), total);
}

// What a category listing must read: every companion whole, and the Markdown head
// where the companion gives no image.
size_t read_what_listing_reads(const fs::path& folder) {
  size_t bytes = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string f = e.path().string();
    // Only the Markdown files lead to work; each JSON record is reached through its Markdown name,
    // so it is not read twice.
    if (f.size() < 3 || f.compare(f.size() - 3, 3, ".md") != 0) continue;
    std::string_view companion = read_all(json_companion(f));
    bytes += companion.size();
    // The search must come before the second read_all(), which overwrites the buffer that
    // `companion` points into. The head is limited to four bytes per character, the most that
    // UTF-8 needs, plus one.
    if (companion.find("\"imageUrl\"") == std::string_view::npos)
      bytes += read_all(f, kPreviewHeadChars * 4 + 1).size();
  }
  return bytes;
}

size_t read_tree(const fs::path& root) {
  size_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) bytes += read_all(e.path()).size();
  return bytes;
}

// The library is generated before the loop, so its cost is not in the figure. The same holds for
// the other benchmarks here.
void BM_CategoryListing(benchmark::State& state) {
  fs::path root = ensure(static_cast<int>(state.range(0)), false);
  for (auto _ : state) benchmark::DoNotOptimize(category_listing(root / "creatures", "creatures"));
}

void BM_CategoryRead(benchmark::State& state) {
  fs::path root = ensure(static_cast<int>(state.range(0)), false);
  for (auto _ : state) benchmark::DoNotOptimize(read_what_listing_reads(root / "creatures"));
}

// Cold means that the program's own cache is dropped in every iteration; nothing here empties the
// system's page cache, so the files may still come from memory.
void BM_AllFilesCold(benchmark::State& state) {
  FileManager fm(ensure(static_cast<int>(state.range(0)), true));
  for (auto _ : state) {
    fm.invalidate_cache();
    benchmark::DoNotOptimize(fm.get_all_files_optimized());
  }
}

void BM_AllFilesRead(benchmark::State& state) {
  fs::path root = ensure(static_cast<int>(state.range(0)), true);
  for (auto _ : state) {
    size_t n = 0;
    for (const EntityType& e : kEntityTypes) n += read_what_listing_reads(root / e.folder);
    benchmark::DoNotOptimize(n);
  }
}

void BM_AllFilesCached(benchmark::State& state) {
  FileManager fm(ensure(static_cast<int>(state.range(0)), true));
  // This call fills the cache, so that the loop times cached answers from its first iteration on.
  fm.get_all_files_optimized();
  for (auto _ : state) benchmark::DoNotOptimize(fm.get_all_files_optimized());
}

// The cached listing as the bridge answers it: a copy of the snapshot.
void BM_AllFilesCachedCopy(benchmark::State& state) {
  FileManager fm(ensure(static_cast<int>(state.range(0)), true));
  fm.get_all_files_optimized();
  for (auto _ : state) benchmark::DoNotOptimize(json(*fm.get_all_files_optimized()));
}

// Filled after the timed loops under "libzip/<entries>" and "zip/<entries>"; print_ratios()
// compares a pair only when both benchmarks ran.
std::map<std::string, uintmax_t> g_archive_size;

void BM_ZipExport(benchmark::State& state) {
  fs::path root = ensure(static_cast<int>(state.range(0)), true);
  fs::path dest = bench_dir() / ("export-" + std::to_string(state.range(0)) + ".zip");
  for (auto _ : state) write_library_zip(root, dest);
  g_archive_size["libzip/" + std::to_string(state.range(0))] = fs::file_size(dest);
}

void BM_ZipInfoZip(benchmark::State& state) {
  fs::path root = ensure(static_cast<int>(state.range(0)), true);
  fs::path dest = bench_dir() / ("infozip-" + std::to_string(state.range(0)) + ".zip");
  // Changing into the library first makes the archive hold relative names.
  std::string cmd = "cd '" + root.string() + "' && zip -r -6 -q '" + dest.string() + "' .";
  for (auto _ : state) {
    // zip updates an archive that exists already; without the removal, later iterations would time
    // an update and not a fresh export.
    fs::remove(dest);
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("zip failed");
  }
  g_archive_size["zip/" + std::to_string(state.range(0))] = fs::file_size(dest);
}

void BM_ZipRead(benchmark::State& state) {
  fs::path root = ensure(static_cast<int>(state.range(0)), true);
  for (auto _ : state) benchmark::DoNotOptimize(read_tree(root));
}

// Wall time is used because work may be done by other threads or, for zip, by a child process,
// which the benchmark thread's CPU time would miss. UseRealTime() also adds "/real_time" to the
// benchmark's name, which print_ratios() relies on.
#define SIZES ->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_CategoryListing) SIZES;
BENCHMARK(BM_CategoryRead) SIZES;
BENCHMARK(BM_AllFilesCold) SIZES;
BENCHMARK(BM_AllFilesRead) SIZES;
BENCHMARK(BM_AllFilesCached)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AllFilesCachedCopy)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
// A fixed count keeps the slow exports short and puts "/iterations:3" into their names; a
// different count here needs the same change in print_ratios().
BENCHMARK(BM_ZipExport) SIZES->Iterations(3);
BENCHMARK(BM_ZipInfoZip) SIZES->Iterations(3);
BENCHMARK(BM_ZipRead) SIZES;

// Keeps each run's time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Failed runs are not kept, so their ratios are left out instead of being computed from a
  // meaningless time. The base class still prints the usual table.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred)
        ms_[r.benchmark_name()] = r.GetAdjustedRealTime() * unit_ms(r.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    std::printf("\nratios (lower is better)\n");
    for (int n : {1000, 10000}) {
      // The keys are the library's full benchmark names, such as
      // "BM_ZipExport/1000/iterations:3/real_time". A name that does not match exactly makes its
      // row vanish without a message.
      std::string s = "/" + std::to_string(n) + "/iterations:3/real_time";
      std::string t = "/" + std::to_string(n) + "/real_time";
      ratio("category listing / reading it", "BM_CategoryListing" + t, "BM_CategoryRead" + t, n,
            3.0);
      // A goal of 0 prints the ratio with no goal beside it.
      ratio("all-files cold / reading it", "BM_AllFilesCold" + t, "BM_AllFilesRead" + t, n, 0);
      if (auto it = ms_.find("BM_AllFilesCached" + t); it != ms_.end())
        std::printf("  %-36s n=%-6d %10.4f ms  (goal < 1 ms)\n", "all-files cached", n, it->second);
      if (auto it = ms_.find("BM_AllFilesCachedCopy" + t); it != ms_.end())
        std::printf("  %-36s n=%-6d %10.4f ms\n", "all-files cached, bridge copy", n, it->second);
      ratio("zip export / zip -r -6", "BM_ZipExport" + s, "BM_ZipInfoZip" + s, n, 1.0);
      ratio("zip export / reading the tree", "BM_ZipExport" + s, "BM_ZipRead" + t, n, 0);
      auto a = g_archive_size.find("libzip/" + std::to_string(n)),
           b = g_archive_size.find("zip/" + std::to_string(n));
      if (a != g_archive_size.end() && b != g_archive_size.end())
        std::printf("  %-36s n=%-6d %10.4f    (%ju vs %ju bytes; goal <= 1.02)\n",
                    "archive size / zip -r -6", n,
                    static_cast<double>(a->second) / static_cast<double>(b->second), a->second,
                    b->second);
    }
  }

 private:
  // GetAdjustedRealTime() answers in the unit chosen at registration, so 250 from a microsecond
  // benchmark becomes 0.25 ms. Without this the microsecond and millisecond figures could not
  // share one map.
  static double unit_ms(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kNanosecond:
        return 1e-6;
      case benchmark::kMicrosecond:
        return 1e-3;
      case benchmark::kMillisecond:
        return 1.0;
      default:
        return 1000.0;
    }
  }
  // Prints nothing unless both times are known, as when --benchmark_filter left one of the two
  // out.
  void ratio(const char* label, const std::string& a, const std::string& b, int n,
             double goal) const {
    auto x = ms_.find(a), y = ms_.find(b);
    if (x == ms_.end() || y == ms_.end()) return;
    std::printf("  %-36s n=%-6d %10.2f    (%.2f ms vs %.2f ms)", label, n, x->second / y->second,
                x->second, y->second);
    if (goal > 0) std::printf("  goal <= %.1f", goal);
    std::printf("\n");
  }
  std::map<std::string, double> ms_;
};

}  // namespace
}  // namespace karvelt

// Initialize() takes the library's own flags before anything runs, and the ratios come last
// because the reporter collects its times during the run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  karvelt::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
