// The library at its floor: one driver that generates libraries of 1,000, 10,000 and
// 50,000 entries and measures, side by side in one run,
//   - the program's operations in process: lore index build, the index after one
//     save and after an outside write, search, the all-files listing, the ZIP export;
//   - the same over the bridge of the headless host: time to the bridge line, the
//     cached listing, the export, and the host's memory after listing and export;
//   - a plain C++ read-once floor over the same files;
//   - a CPython implementation of the listing, index and search (bench/reference.py,
//     CPython's own difflib), whose results must equal the program's;
//   - Info-ZIP (`zip -r -6`), with `unzip -t` over the program's archive.
// Each figure is the median of five warm runs (--runs), printed with its ratio; the
// goal table closes the run. bench/floor.sh runs it on two cores and on all cores.
//
//   build/library_floor [--sizes 1000,10000,50000] [--runs 5] [--no-reference]
//                       [--no-bridge] [--no-zip] [--json FILE] [--label TEXT]
//   build/library_floor --goals two.json all.json      the goal table of two runs
//
// KARVELT_BENCH_DIR: where the libraries are generated (default: the temp folder);
// they are kept between runs and regenerated when the generator changes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/json_io.h"
#include "common/text.h"
#include "library/exports.h"
#include "library/file_manager.h"
#include "library/library_watcher.h"
#include "library/listing.h"
#include "lore/lore_manager.h"
#include "platform/http_client.h"
#include "platform/process.h"

extern char** environ;

namespace karvelt {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Stored in the marker file and compared by generate(). Raise it whenever a table, a draw or a
// file's content changes; otherwise a kept library would be used with names that no longer belong
// to it.
constexpr int kGeneratorVersion = 4;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Works on its own sorted copy. For an even count it takes the upper of the two middle values, the
// third of four, and for no samples it answers NaN, which the goal table shows as not measured.
double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Nearest rank: of 380 samples, p = 0.99 gives ceil(376.2) = 377, so index 376, and three samples
// are slower than the answer.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t k = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(k, v.size() - 1)];
}

// One warm-up run, then `runs` timed runs; the median in seconds.
double timed(int runs, const std::function<void()>& fn) {
  fn();
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    fn();
    t.push_back(seconds_since(t0));
  }
  return median(t);
}

// The CPUs this process may run on; nullopt when the mask cannot be read.
std::optional<cpu_set_t> affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  return set;
}

// Counts the CPUs in the affinity mask and not those of the machine, so a run confined to two
// cores answers 2. An unreadable mask counts as one CPU.
unsigned usable_cpus() {
  std::optional<cpu_set_t> set = affinity();
  return set ? static_cast<unsigned>(std::max(1, CPU_COUNT(&*set))) : 1;
}

// Log lines of the program go to /dev/null while timing.
struct QuietStdout {
  // The flush sends text already buffered to the real output before descriptor 1 is switched.
  // While the object lives, everything on standard output is dropped, so figures are printed after
  // its scope has ended.
  QuietStdout() {
    std::fflush(stdout);
    saved = ::dup(1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::close(devnull);
  }
  // Flushed before the switch back; otherwise log lines still in the buffer would turn up among
  // the results.
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
  }
  int saved;
};

// --- the generated library ------------------------------------------------------------

const std::vector<std::string> kSyllables = {"thor", "gar", "ün",   "bel", "mir", "ka",  "dra",
                                             "vel",  "os",  "rin",  "ma",  "lo",  "eth", "ur",
                                             "sa",   "wen", "grim", "hal", "dor", "zy",  "ä",
                                             "ys",   "bri", "ö",    "nel", "ta",  "fin", "ro"};
const std::vector<std::string> kExotic = {"Ærwin",    "Łucja", "Séverin", "Ødegard", "Çelik",
                                          "Brünhild", "Žofia", "Ísold",   "Ñuño",    "Ðorin"};
// The position of a word and the length of the table both decide what pick() answers, so adding a
// word changes nearly all generated text.
const std::vector<std::string> kWords = {
    "Wald",      "Höhle",         "Taverne",    "Goblins",  "Drache",      "Schatz",
    "Verrat",    "Krone",         "Nebel",      "Ruinen",   "Priester",    "Söldner",
    "Fluch",     "Amulett",       "Gilde",      "Händler",  "Zwerge",      "Elfen",
    "Schmied",   "Mine",          "Turm",       "Hafen",    "Piraten",     "König",
    "Baronin",   "Hochzeit",      "Tempel",     "Sumpf",    "Hexe",        "Wolf",
    "Bergpass",  "Karawane",      "und",        "der",      "die",         "das",
    "mit",       "einem",         "alten",      "geheimen", "verlorenen",  "dunklen",
    "im",        "Norden",        "Süden",      "Schwert",  "Feuer",       "Zauber",
    "Rüstung",   "Trank",         "Burg",       "Magier",   "Pfeil",       "Schild",
    "Licht",     "Stärke",        "Würfel",     "Angriff",  "Schaden",     "Runde",
    "Abenteuer", "Gold",          "Karte",      "groß",     "Drachenblut", "Goblinhäuptling",
    "Nordwald",  "Schattenmarkt", "Eisenhügel", "Flussufer"};
// The empty entry leaves one draw in seven without punctuation.
const std::vector<std::string> kPunct = {".", ",", "!", "?", ";", ":", ""};
const std::vector<std::string> kRaces = {"Mensch",   "Elf", "Zwerg", "Halbling",
                                         "Tiefling", "Ork", "Gnom",  "Drachenblütiger"};

// names[i] is the name of entry i. It is filled even when the files are kept from an earlier run,
// because questions() builds its questions from it.
struct Library {
  fs::path root;
  int entries = 0;
  std::vector<std::string> names;
};

// Takes exactly one number from the generator. The whole library hangs on the order of these
// draws, so one draw more or less shifts everything after it.
std::string pick(std::mt19937& rng, const std::vector<std::string>& v) {
  return v[rng() % v.size()];
}

// Handles a to z and the three umlauts, which take two bytes each in UTF-8 and are therefore
// replaced as pairs. Other first letters stay as they are.
std::string capital(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 32);
  if (s.rfind("ä", 0) == 0) s.replace(0, 2, "Ä");
  if (s.rfind("ö", 0) == 0) s.replace(0, 2, "Ö");
  if (s.rfind("ü", 0) == 0) s.replace(0, 2, "Ü");
  return s;
}

// Entries 4, 13, 22 and so on get a first name from kExotic; the others join two or three
// syllables. The last name has two to four. Names can repeat, which is why file_base() adds the
// entry's number.
std::string make_name(std::mt19937& rng, int i) {
  std::string first, last;
  if (i % 9 == 4) {
    first = pick(rng, kExotic);
  } else {
    for (int k = 0, n = 2 + static_cast<int>(rng() % 2); k < n; ++k) first += pick(rng, kSyllables);
    first = capital(first);
  }
  for (int k = 0, n = 2 + static_cast<int>(rng() % 3); k < n; ++k) last += pick(rng, kSyllables);
  return first + " " + capital(last);
}

// The separator goes before each word but the first, with a line break before the words numbered
// 11, 22 and so on, and a draw from kPunct follows every seventh word. The text ends with the word
// that reaches `bytes`, plus a full stop. How many draws it takes depends on the words drawn, so
// it cannot be skipped for a kept library.
std::string prose(std::mt19937& rng, size_t bytes) {
  std::string s;
  int w = 0;
  while (s.size() < bytes) {
    if (w++) s += (w % 11 == 0) ? "\n" : " ";
    s += pick(rng, kWords);
    if (w % 7 == 0) s += pick(rng, kPunct);
  }
  return s + ".";
}

// "Thorgar Belmir" as entry 12 becomes "Thorgar_Belmir_12".
std::string file_base(const std::string& name, int i) {
  std::string b = name;
  std::replace(b.begin(), b.end(), ' ', '_');
  return b + "_" + std::to_string(i);
}

void put(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// An empty variable counts as unset. The subfolder is added in both cases, so whatever this
// program deletes and creates under the chosen folder stays within "karvelt-floor".
fs::path bench_root() {
  const char* env = std::getenv("KARVELT_BENCH_DIR");
  return (env && *env ? fs::path(env) : fs::temp_directory_path()) / "karvelt-floor";
}

// Deterministic: the same size gives the same files, names and sizes. Per entry a
// Markdown file of 1 to 6 KB and its JSON record (the fields, the Markdown again);
// every tenth record carries a data-URL image of about 14 KB, two thirds of the rest
// an image address, the others none (the listing then reads the Markdown head). A
// ninth of the names are non-ASCII from their first letter, most carry umlauts.
// Characters get a DM document now and then, documents a meta record; sessions and
// generated images lie beside them, as in a library that has been in use.
Library generate(int n) {
  Library lib;
  lib.entries = n;
  lib.root = bench_root() / ("lib-" + std::to_string(n)) / "library";
  // Beside the library and not in it, so that neither the listing nor the export meets it. The
  // archives and the reference's files are put in the same place later.
  fs::path marker = lib.root.parent_path() / "generated";
  std::mt19937 rng(static_cast<unsigned>(n) * 7919u + 17u);
  std::string image_bytes;
  // 10.8 KB of image, 14.4 KB as a data URL: with every tenth entry carrying one, the
  // all-files listing of 10,000 entries is about 16.6 MB, as in the measured library.
  for (int i = 0; i < 10800; ++i) image_bytes.push_back(static_cast<char>(rng()));
  const std::string data_url = "data:image/png;base64," + base64_encode(image_bytes);
  // A marker with another version counts as no library at all. As the marker is written after the
  // last file, a run that was broken off is generated anew too.
  bool have = fs::exists(marker) && read_file_bytes(marker) == std::to_string(kGeneratorVersion);
  if (!have) {
    std::printf("generating %d entries in %s ...\n", n, lib.root.c_str());
    std::fflush(stdout);
    fs::remove_all(lib.root);
    for (const std::string& f : listing_folders()) fs::create_directories(lib.root / f);
    fs::create_directories(lib.root / "sessions");
    fs::create_directories(lib.root / "generated_images");
  }
  std::uniform_int_distribution<size_t> md_size(1024, 6144);
  for (int i = 0; i < n; ++i) {
    // Entries are dealt out to the listing's folders in turn, so the folders differ by one entry
    // at most.
    static const std::vector<std::string> folders = listing_folders();
    const std::string& folder = folders[i % folders.size()];
    std::string name = make_name(rng, i);
    lib.names.push_back(name);
    std::string race = pick(rng, kRaces), occupation = pick(rng, kWords);
    // The length is drawn before prose() starts to draw words: 150 to 649 bytes here.
    std::string description = prose(rng, 150 + rng() % 500);
    std::string bio = prose(rng, 80 + rng() % 300);
    std::string secrets = prose(rng, 40 + rng() % 80);
    size_t mdn = md_size(rng);
    // One draw serves two choices: a remainder of 1 by three adds an image link to the Markdown,
    // and a value below 20 gives the record an address. So 22 gives a link in the Markdown but no
    // "imageUrl", and 3 the reverse.
    unsigned image_kind = rng() % 30;
    // Every draw happens whether or not the files exist already, so the names of a
    // kept library are the ones it was generated with.
    std::string md = "# " + name + "\n\n" + prose(rng, mdn);
    std::string dm = "# " + name + " (DM)\n\n" + prose(rng, 800);
    std::string appendix = prose(rng, 600);
    std::string notes = prose(rng, 100);
    // From here on there is only writing. A new draw must go above this line, or a kept library
    // would get other names than its files have.
    if (have) continue;
    if (image_kind % 3 == 1) md += "\n\n![Karte](maps/karte_" + std::to_string(i) + ".png)\n";
    json data = json::object();
    data["name"] = name;
    data["race"] = race;
    data["occupation"] = occupation;
    data["description"] = description;
    data["bio"] = bio;
    data["secrets"] = secrets;
    data["level"] = 1 + i % 20;
    data["speed"] = 0;
    data["spells"] = json::array({"Feuerball", "Schild"});
    if (i % 10 == 0)
      data["imageUrl"] = data_url;
    else if (image_kind < 20)
      data["imageUrl"] = "https://images.example/" + std::to_string(i) + ".png";
    json rec = json::object();
    // The type is the folder's name without its last letter: "npcs" gives "npc".
    rec["type"] = folder.substr(0, folder.size() - 1);
    rec["data"] = data;
    rec["markdown"] = md;
    std::string base = file_base(name, i);
    fs::path dir = lib.root / folder;
    put(dir / (base + ".md"), md);
    put(dir / (base + ".json"), dump_json(rec, 4, JsonEscape::kKeepUnicode));
    // This file and the appendix below have no JSON companion, so the listing has entries for
    // which only the Markdown can be read.
    if (std::string(folder) == "characters" && i % 3 == 0) put(dir / (base + "_DM.md"), dm);
    if (std::string(folder) == "documents" && i % 2 == 1)
      put(dir / (base + "_Anhang.md"), appendix);
    // Entries 50, 150, 250 and so on: one session for every hundred entries.
    if (i % 100 == 50) {
      json session = {{"name", "Abend " + std::to_string(i / 100)},
                      {"created", "2025-03-14T19:05:09"},
                      {"count", 2},
                      {"files", json::array({"a.md", "b.md"})},
                      {"notes", notes}};
      put(lib.root / "sessions" / ("2025-03-14_19-05-" + std::to_string(i) + ".json"),
          dump_json(session, 2, JsonEscape::kKeepUnicode));
    }
    // Entries 100, 300, 500 and so on, written as raw bytes. They lie outside the listing's
    // folders but are part of the export.
    if (i % 200 == 100) put(lib.root / "generated_images" / (base + ".png"), image_bytes);
  }
  if (!have) put(marker, std::to_string(kGeneratorVersion));
  return lib;
}

// DM questions: general ones, names asked for, misspelt names, a name alone, and
// questions with the page's context appended as the assistant sends them.
std::vector<std::string> questions(const Library& lib) {
  // A fixed seed: a library of the same size is asked the same questions in every run, which keeps
  // runs comparable.
  std::mt19937 rng(99);
  std::vector<std::string> q = {
      "Was weiß der Wirt über die Goblins im Nordwald?",
      "Gib mir einen Plot-Twist für die Hochzeit der Baronin",
      "Welche Geheimnisse hat der Schmied in der Mine?",
      "Ein Encounter im Sumpf mit einer Hexe und ihrem Wolf",
      "Beschreibe die Ruinen des Tempels im Nebel",
      "Die Piraten greifen den Hafen an, was passiert?",
      "Wer verrät den König?",
      "Loot für eine Drachenhöhle Stufe 8",
      "drache drache drache!",
  };
  for (int i = 0; i < 4; ++i) q.push_back("Wer ist " + lib.names[rng() % lib.names.size()] + "?");
  for (int i = 0; i < 4; ++i) {
    std::u32string n = to_u32(lib.names[rng() % lib.names.size()]);
    // Replaces one character between the first and the last, so a name of 12 characters is changed
    // at position 1 to 10. Working on code points keeps an umlaut from being cut in half.
    n[1 + rng() % (n.size() - 2)] = U'e';  // a misspelt name
    q.push_back("Was plant " + to_utf8(n) + " gegen die Gilde?");
  }
  q.push_back(to_lower(lib.names[7]));
  // Entry 11 has to exist, so the library needs at least 12 entries. measure_size() takes this
  // last and longest question for the one asked before the index is ready.
  q.push_back("Wie reagiert " + lib.names[11] +
              " auf den Verrat? Kreaturen-Editor: Goblinhäuptling, Herausforderungsgrad 3, "
              "Rüstungsklasse 15, Angriff mit dem Krummsäbel, lebt in der Höhle am Flussufer.");
  return q;
}

// --- the read-once floor --------------------------------------------------------------

// Reads up to `limit` bytes (0: all) into a reused buffer; answers the count.
size_t read_bytes(const std::string& path, size_t limit = 0) {
  // One buffer per thread, as read_listing() calls this from several threads at once. It keeps its
  // size between calls, so after the first files the floor pays for reading and not for
  // allocation.
  thread_local std::vector<char> buf(1 << 16);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t total = 0;
  for (;;) {
    if (total == buf.size()) buf.resize(buf.size() * 2);
    size_t want = buf.size() - total;
    // Once `limit` bytes are in, `want` is 0 and the loop ends; with no limit it ends at the end
    // of the file or on an error.
    if (limit) want = std::min(want, limit - total);
    if (want == 0) break;
    ssize_t got = ::read(fd, buf.data() + total, want);
    if (got <= 0) break;
    total += static_cast<size_t>(got);
  }
  ::close(fd);
  return total;
}

// Sized from fstat() and then cut to what was really read, in case the file shrank or a read
// failed. A file that cannot be opened gives an empty string, which listing_work() takes as no
// companion.
std::string slurp(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  ::fstat(fd, &st);
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::read(fd, out.data() + got, out.size() - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  ::close(fd);
  return out;
}

// What the listing must read: each folder's names, every companion whole, and the
// Markdown head where the companion holds no image. Which entries those are is
// decided here by a plain search for a non-empty "imageUrl" (the floor does not
// parse); the listing itself makes the same choice by its rules.
struct ListingWork {
  // Paths, gathered before any timing. One Markdown file can add to both lists: its companion is
  // read whole and its own head as well.
  std::vector<std::string> companions, heads;
};

ListingWork listing_work(const fs::path& root) {
  ListingWork w;
  for (const std::string& folder : listing_folders()) {
    for (const auto& e : fs::directory_iterator(root / folder)) {
      std::string f = e.path().string();
      if (f.size() < 3 || f.compare(f.size() - 3, 3, ".md") != 0) continue;
      std::string c = json_companion(f);
      // A missing companion gives an empty text, so the search below finds no image and the
      // Markdown head is put on the list.
      std::string text = slurp(c);
      if (!text.empty()) w.companions.push_back(c);
      // The pattern includes the blank after the colon, so it depends on how dump_json() lays out
      // the generated records.
      if (text.find("\"imageUrl\": \"") == std::string::npos) w.heads.push_back(f);
    }
  }
  return w;
}

// Reads the listing's files with `threads` threads: the names of the folders, then
// the files, split evenly.
size_t read_listing(const fs::path& root, const ListingWork& w, unsigned threads) {
  // The folders are walked again in each call, because a listing has to do that too. The name
  // lengths join the sum, so this work also has a result that is used.
  size_t names = 0;
  for (const std::string& folder : listing_folders())
    for (const auto& e : fs::directory_iterator(root / folder)) names += e.path().native().size();
  std::atomic<size_t> bytes{names};
  std::atomic<size_t> next{0};
  const size_t total = w.companions.size() + w.heads.size();
  auto work = [&] {
    size_t mine = 0;
    for (;;) {
      // Each thread claims 64 positions at a time. Positions run through the companions first and
      // then the heads: with 1000 companions and 300 heads, the block from 960 to 1023 takes the
      // last 40 companions and the first 24 heads.
      size_t k = next.fetch_add(64);
      if (k >= total) break;
      for (size_t i = k; i < std::min(total, k + 64); ++i)
        mine += i < w.companions.size()
                    ? read_bytes(w.companions[i])
                    : read_bytes(w.heads[i - w.companions.size()], kPreviewHeadChars * 4 + 1);
    }
    // Added once per thread at its end, so that the threads do not contend for the counter after
    // every file.
    bytes += mine;
  };
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread works too; with `threads` at 1 no thread is started,
  // and that is the single-thread floor.
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  return bytes;
}

// The threads of this process now.
size_t thread_count() {
  // Linux keeps one directory for each thread of the process in /proc/self/task.
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Takes JSON files from all folders, sessions among them, but leaves out names that begin with
// "backup_" and a file called just ".json".
std::vector<std::string> indexed_files(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string f = e.path().filename().string();
    if (e.is_regular_file() && f.size() > 5 && f.compare(f.size() - 5, 5, ".json") == 0 &&
        f.rfind("backup_", 0) != 0)
      out.push_back(e.path().string());
  }
  return out;
}

// Relative names with forward slashes, sorted, which is the form the archive's own list of names
// is brought into for the comparison.
std::vector<std::string> all_files(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

// --- the headless host ----------------------------------------------------------------

struct Host {
  // Above 0 while there is a child to be waited for; stop() sets it back to -1 so that a second
  // call does not signal a process id that is no longer ours.
  pid_t pid = -1;
  int out_fd = -1;
  std::string url, token;
  // Written by the drain thread under `mu`; NaN until the line has been seen, so a later line does
  // not overwrite the first time.
  double bridge_line_s = NAN;
  double index_line_s = NAN;  // the first build's log line
  std::thread drain;
  // Guards `lines`, and also the address, the token and the two times while the drain thread can
  // still set them.
  std::mutex mu;
  std::vector<std::string> lines;
  fs::path dir;

  // Runs after an explicit stop() as well, which finds every member already cleared. It also ends
  // a host that started but did not print its bridge line in time.
  ~Host() { stop(); }

  void stop() {
    if (sock >= 0) ::close(sock);
    sock = -1;
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      // Gives the host up to five seconds, 100 checks 50 ms apart. If waitpid() collects it here,
      // the next call no longer answers 0 and the SIGKILL branch is passed over.
      for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
      pid = -1;
    }
    // The thread ends when the pipe reports its end, which needs the child gone. So the join comes
    // after the wait and before out_fd, which the thread reads from, is closed.
    if (drain.joinable()) drain.join();
    if (out_fd >= 0) ::close(out_fd);
    out_fd = -1;
    // Last, because the host's executable and its user files lie in this folder. It is empty when
    // start_host() gave up before choosing one.
    if (!dir.empty()) fs::remove_all(dir);
  }

  // Waits for a line containing `needle`; false after `timeout_s`.
  bool wait_line(const std::string& needle, double timeout_s) {
    auto t0 = Clock::now();
    // Looks through all lines received so far each time, so a line that came before the call is
    // found too. The lock is released while sleeping, or the drain thread could not add new ones.
    while (seconds_since(t0) < timeout_s) {
      {
        std::lock_guard<std::mutex> lock(mu);
        for (const auto& l : lines)
          if (l.find(needle) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // `field` includes the colon, as in "VmRSS:". strtol() skips the blanks after it and stops
  // before the unit: "VmRSS:    51200 kB" answers 51200. Without such a line the answer is -1.
  long status_kib(const char* field) const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(field, 0) == 0)
        return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    return -1;
  }

  // `args` is the JSON array of the operation's arguments, empty by default. The limit of 600,000
  // ms leaves ten minutes for an export of the largest library.
  HttpResponse call(const std::string& op, const std::string& args = "[]",
                    long timeout_ms = 600000) {
    HttpRequest r;
    r.method = "POST";
    r.url = url + "/bridge/main/" + op;
    r.headers = {{"X-Karvelt-Token", token}, {"Content-Type", "application/json"}};
    r.body = args;
    r.timeout_ms = timeout_ms;
    return http_request(r);
  }
  // The same call on one kept-alive connection of its own, read into a buffer that
  // is kept between calls: what the bridge costs, less a general client's own
  // bookkeeping. Answers the status and the body's length (-1: failed).
  std::pair<int, long> quick_call(const std::string& op) {
    // Connects at the first call only. The port is what follows the last colon of the bridge's
    // address, so the drain thread must have stored `url` before.
    if (sock < 0) {
      sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {-1, -1};
      // Sends the small request at once instead of letting the system hold it back to join it with
      // later data, which could add a delay to the figure.
      int one = 1;
      ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    std::string req = "POST /bridge/main/" + op + " HTTP/1.1\r\nHost: " + url.substr(7) +
                      "\r\nX-Karvelt-Token: " + token +
                      "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]";
    if (::send(sock, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      return {-1, -1};
    if (rbuf.size() < (1u << 20)) rbuf.resize(1u << 20);
    size_t have = 0, head_end = std::string::npos;
    // Reads until the blank line that ends the header; the first part of the body may already
    // arrive in the same read and is counted in `have`.
    while (head_end == std::string::npos) {
      ssize_t n = ::recv(sock, rbuf.data() + have, rbuf.size() - have, 0);
      if (n <= 0) return {-1, -1};
      have += static_cast<size_t>(n);
      head_end = std::string_view(rbuf.data(), have).find("\r\n\r\n");
    }
    std::string_view head(rbuf.data(), head_end);
    // The status begins at offset 9, after "HTTP/1.1 ".
    int status = std::atoi(head.data() + 9);
    size_t at = head.find("Content-Length: ");
    if (at == std::string_view::npos) at = head.find("content-length: ");
    // 16 is the length of "Content-Length: " in either spelling. A response without the header
    // counts as having no body.
    long length = at == std::string_view::npos ? 0 : std::atol(head.data() + at + 16);
    size_t want = head_end + 4 + static_cast<size_t>(length);
    // `head` is a view into this buffer and the resize may move it, so everything needed from the
    // header is read before this line.
    if (rbuf.size() < want) rbuf.resize(want);
    // Reads exactly to the end of the body: with 120 header bytes and a length of 5000, up to byte
    // 5124. Anything left unread would be taken for the start of the next response on this
    // connection.
    while (have < want) {
      ssize_t n = ::recv(sock, rbuf.data() + have, want - have, 0);
      if (n <= 0) return {-1, -1};
      have += static_cast<size_t>(n);
    }
    return {status, length};
  }
  int sock = -1;
  std::vector<char> rbuf;

  HttpResponse post(const std::string& path, const std::string& body) {
    HttpRequest r;
    r.method = "POST";
    r.url = url + path;
    r.headers = {{"X-Karvelt-Token", token}, {"Content-Type", "application/json"}};
    r.body = body;
    return http_request(r);
  }
};

// Starts `karvelt --headless --test-hooks` from a bundle folder of its own (the
// executable beside a link to the pages), all user files in that folder.
bool start_host(Host& h, const fs::path& library) {
  fs::path exe = fs::path(KARVELT_BUILD_DIR) / "karvelt";
  if (!fs::exists(exe)) return false;
  // The process id gives each running driver a folder of its own.
  h.dir = bench_root() / ("host-" + std::to_string(::getpid()));
  fs::remove_all(h.dir);
  fs::create_directories(h.dir / "bundle");
  fs::create_directories(h.dir / "appdata");
  fs::copy_file(exe, h.dir / "bundle" / "karvelt");
  fs::create_symlink(fs::path(KARVELT_SOURCE_DIR) / "web_creator",
                     h.dir / "bundle" / "web_creator");
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Variables that the host would read are taken out before the new ones are added, because with
    // two entries of one name the caller's, which comes first, would usually win.
    for (const char* drop : {"APPDATA=", "HOME=", "KARVELT_LIBRARY_DIR=", "KARVELT_SERVICE_URL=",
                             "GROQ_BASE_URL=", "OLLAMA_HOST=", "GROQ_API_KEY="})
      if (kv.rfind(drop, 0) == 0) kv.clear();
    if (!kv.empty()) env_store.push_back(kv);
  }
  env_store.push_back("APPDATA=" + (h.dir / "appdata").string());
  env_store.push_back("HOME=" + (h.dir / "appdata").string());
  env_store.push_back("KARVELT_LIBRARY_DIR=" + library.string());
  // The service addresses point at the local machine, whatever the caller's environment named, so
  // the figures do not depend on a service elsewhere.
  env_store.push_back("KARVELT_SERVICE_URL=http://127.0.0.1:9");
  env_store.push_back("GROQ_BASE_URL=http://127.0.0.1:9");
  env_store.push_back("OLLAMA_HOST=127.0.0.1:9");
  // These pointers lead into the strings of env_store, so nothing may be added to it after this
  // point. The list ends with a null pointer, as posix_spawn() expects.
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe_s = (h.dir / "bundle" / "karvelt").string();
  std::string a1 = "--headless", a2 = "--test-hooks";
  char* argv[] = {exe_s.data(), a1.data(), a2.data(), nullptr};
  int pipefd[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child, which gets only the copy made
  // as its standard output. Together with closing the write end here after the spawn, this lets
  // the reader see the end of the pipe when the host exits.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Taken before the spawn, so both times include starting the process.
  auto t0 = Clock::now();
  int rc = posix_spawn(&h.pid, exe_s.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    h.pid = -1;
    return false;
  }
  h.out_fd = pipefd[0];
  // The thread refers to `h`, so the Host has to stay where it is until stop() has joined the
  // thread.
  h.drain = std::thread([&h, t0] {
    // Keeps the beginning of a line whose rest has not been read yet; only complete lines are
    // looked at.
    std::string partial;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(h.out_fd, buf, sizeof buf);
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        std::string line = partial.substr(0, nl);
        partial.erase(0, nl + 1);
        std::lock_guard<std::mutex> lock(h.mu);
        // "KARVELT_BRIDGE " is 15 characters long; the address and the token follow, parted by a
        // blank. Both are stored under the same lock and before the line joins `lines`, so whoever
        // finds it with wait_line() also finds them set.
        if (line.rfind("KARVELT_BRIDGE ", 0) == 0 && std::isnan(h.bridge_line_s)) {
          h.bridge_line_s = seconds_since(t0);
          std::istringstream in(line.substr(15));
          in >> h.url >> h.token;
        }
        // Only the first such line is timed; later index builds may log the same words.
        if (std::isnan(h.index_line_s) && line.rfind("[LORE] ", 0) == 0 &&
            line.find(" indiziert.") != std::string::npos)
          h.index_line_s = seconds_since(t0);
        h.lines.push_back(line);
      }
    }
  });
  // On false the host may still be running; the caller's Host object ends it when it is destroyed.
  return h.wait_line("KARVELT_BRIDGE ", 120);
}

// --- results --------------------------------------------------------------------------

json g_results = json::object();

// Results are stored as sizes / "10000" / key. The goal table reads this same form from the
// running program and from saved files, so renaming a key here needs the same change in goals().
void record(int n, const std::string& key, double value) {
  g_results["sizes"][std::to_string(n)][key] = value;
}
// Whatever is absent or not a number answers NaN. The goals can therefore be checked against any
// run, even one with sizes or parts left out.
double result(const json& r, int n, const std::string& key) {
  auto s = r.find("sizes");
  if (s == r.end()) return NAN;
  auto z = s->find(std::to_string(n));
  if (z == s->end()) return NAN;
  auto v = z->find(key);
  return v == z->end() || !v->is_number() ? NAN : v->get<double>();
}

// Flushed at once, so progress can be followed through a pipe during a long run.
void line(const char* what, double value, const char* unit, const std::string& beside = "") {
  std::printf("  %-46s %10.3f %-3s %s\n", what, value, unit, beside.c_str());
  std::fflush(stdout);
}

// "0.93x floor (12.3 ms)": value / reference.
std::string times_of(double value, double ref, const char* name) {
  // Both values are in seconds and the reference is printed in milliseconds. Without a usable
  // reference the text is empty and the figure stands alone.
  if (std::isnan(value) || std::isnan(ref) || ref <= 0) return "";
  char buf[160];
  std::snprintf(buf, sizeof buf, "%.2fx %s (%.1f ms)", value / ref, name, ref * 1e3);
  return buf;
}
// "4.1x faster than zip -r -6 (812.0 ms)": reference / value.
std::string faster_than(double value, double ref, const char* name) {
  if (std::isnan(value) || std::isnan(ref) || value <= 0) return "";
  char buf[160];
  std::snprintf(buf, sizeof buf, "%.1fx faster than %s (%.1f ms)", ref / value, name, ref * 1e3);
  return buf;
}

// --- the measurements -----------------------------------------------------------------

struct Options {
  // The defaults are the sizes the goal table asks for; with --profile only the first is used.
  std::vector<int> sizes{1000, 10000, 50000};
  int runs = 5;
  bool reference = true, bridge = true, zip = true;
  std::string json_out, label, profile;
  std::vector<std::string> with_files;
};

// Reads every file once, so that the system has them in its page cache, memory permitting, and the
// first measurement is not charged with the disk.
void warm(const fs::path& root) {
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) read_bytes(e.path().string());
}

void profile(const Options& o, int n) {
  Library lib = generate(n);
  warm(lib.root);
  // Covers standard output for the rest of the function, which is why the search figures go to
  // standard error.
  QuietStdout quiet;
  if (o.profile == "build") {
    // Each pass builds a manager, waits for its index and destroys it again, so a profile shows
    // the destruction too.
    for (int i = 0; i < o.runs; ++i) LoreManager(lib.root).wait_ready();
  } else if (o.profile == "listing") {
    FileManager files(lib.root);
    for (int i = 0; i < o.runs; ++i) {
      files.invalidate_cache();
      (void)files.get_all_files_optimized();
    }
  } else if (o.profile == "search") {
    LoreManager lore(lib.root);
    std::vector<std::string> qs = questions(lib);
    // Without this the first question would include the index build.
    lore.wait_ready();
    // Each question's median to standard error, so that a change can be judged
    // question by question without the whole run.
    for (const auto& q : qs) {
      std::vector<double> t;
      for (int i = 0; i < o.runs; ++i) {
        auto t0 = Clock::now();
        (void)lore.get_context_string(q);
        t.push_back(seconds_since(t0));
      }
      // Cut to 50 characters, not bytes, so that no umlaut is split.
      std::fprintf(stderr, "%8.3f ms  %s\n", median(t) * 1e3,
                   to_utf8(to_u32(q).substr(0, 50)).c_str());
    }
  }
}

// Waits until the index holds an entry named `name` (search through the scorer).
bool index_has(const LoreManager& lore, const std::string& name) {
  // The large limit keeps the entry from being cut off the hit list; only an exactly equal name
  // counts, not a similar one.
  for (const auto& e : lore.search(name, 1000000))
    if (e->name == name) return true;
  return false;
}

// Runs the parts one after another on one library. The LoreManager made for the early question is
// kept for the save, search and comparison parts, so every change made to the library on the way
// has to be undone before the next part begins.
void measure_size(const Options& o, int n) {
  Library lib = generate(n);
  warm(lib.root);
  const unsigned cpus = usable_cpus();
  std::printf("\n== %d entries (%zu files) on %u usable CPUs ==\n", n, all_files(lib.root).size(),
              cpus);

  // Floors.
  std::vector<std::string> jsons = indexed_files(lib.root);
  // The least a build has to do, reading the records without parsing them.
  double floor_index_read = timed(o.runs, [&] {
    for (const auto& f : jsons) read_bytes(f);
  });
  // Choosing the files means reading every companion, so it is done once outside the timing.
  ListingWork lw = listing_work(lib.root);
  double floor_listing_1 = timed(o.runs, [&] { read_listing(lib.root, lw, 1); });
  double floor_listing_n = timed(o.runs, [&] { read_listing(lib.root, lw, cpus); });
  record(n, "floor_index_read_s", floor_index_read);
  record(n, "floor_listing_1_s", floor_listing_1);
  record(n, "floor_listing_s", floor_listing_n);
  std::printf(" floors (C++, read once)\n");
  line("read every indexed JSON file", floor_index_read * 1e3, "ms");
  line("read what the listing reads, 1 thread", floor_listing_1 * 1e3, "ms");
  line("read what the listing reads, all threads", floor_listing_n * 1e3, "ms");

  // Index build.
  std::printf(" lore index (in process)\n");
  // Set inside the block but printed after it, when standard output is back.
  double build;
  {
    // Timed from construction until the index is ready; the manager is destroyed
    // outside the timing.
    QuietStdout quiet;
    std::vector<double> t;
    // Pass 0 is the warm-up and is not kept.
    for (int k = 0; k <= o.runs; ++k) {
      auto t0 = Clock::now();
      auto lore = std::make_unique<LoreManager>(lib.root);
      lore->wait_ready();
      if (k) t.push_back(seconds_since(t0));
    }
    build = median(t);
  }
  record(n, "index_build_s", build);
  line("full build", build * 1e3, "ms");

  // A question asked the moment the manager exists, before its first build is done:
  // it waits for the build and gets the answer of a ready index.
  std::vector<std::string> qs = questions(lib);
  // Declared outside the block because it has to outlive it; the later parts go on using this
  // index.
  std::unique_ptr<LoreManager> lore;
  bool early = false, same_early = false;
  double waited = 0;
  {
    QuietStdout quiet;
    auto t0 = Clock::now();
    lore = std::make_unique<LoreManager>(lib.root);
    // Asked right after construction. It tells whether the question truly came before the end of
    // the build, and the goal counts only if it did.
    early = !lore->ready();
    std::string first_answer = lore->get_context_string(qs.back());
    waited = seconds_since(t0);
    // The same question again, now on a ready index; equal texts show that the first call did not
    // answer from a partial one.
    same_early = first_answer == lore->get_context_string(qs.back());
  }
  // Yes and no are stored as 1 and 0, since result() accepts numbers only.
  record(n, "early_question_before_ready", early ? 1 : 0);
  record(n, "early_question_same", same_early ? 1 : 0);
  record(n, "early_question_s", waited);
  std::printf("  a question asked at once: %s, answered after %.1f ms, %s\n",
              early ? "before the build was done" : "the index was ready already", waited * 1e3,
              same_early ? "the same answer as later" : "a DIFFERENT answer");
  // One save, wired as the program wires it: the save announces its files and the
  // index, listening, takes them in; timed is the listener, from the announcement
  // until the index holds the entry. Then a file written from outside, seen by the
  // library watcher, timed until a search finds it and the listing shows it. And
  // the walk over the whole library that replaces announcements where none come.
  {
    FileManager files(lib.root);
    std::vector<double> t, walk, outside, outside_listing;
    // Holds how long the latest apply_changes() took. The loop reads it after each save, so the
    // time for writing the entity's files is not part of the figure.
    double last_update = 0;
    int listener = files.changes().subscribe([&](const std::vector<LibraryChange>& c) {
      auto t0 = Clock::now();
      lore->apply_changes(c);
      last_update = seconds_since(t0);
    });
    // Every file added below is noted here, so that the library can be put back to the state
    // generate() left it in.
    std::vector<fs::path> made;
    {
      QuietStdout quiet;
      LibraryWatcher watcher(files.changes());
      // A listing exists before the first change, so the figures show how soon an old listing is
      // replaced.
      files.get_all_files_optimized();
      for (int k = 0; k < o.runs; ++k) {
        std::string name = "Frisch Gespeichert " + std::to_string(k);
        json entity = {{"type", "npc"},
                       {"data", {{"name", name}, {"bio", "eben gespeichert"}}},
                       {"markdown", "# " + name + "\n"}};
        json saved = files.save_entity(entity);
        if (!index_has(*lore, name)) std::printf("  the saved entry is not in the index\n");
        t.push_back(last_update);
        fs::path md = saved.value("path", std::string());
        made.push_back(md);
        made.push_back(fs::path(md).replace_extension(".json"));

        std::string outer = "Von Draussen " + std::to_string(k);
        // Only the JSON record is written at first, because the index is built from records. The
        // listing goes by Markdown files, so its wait starts with the card further down.
        fs::path file = lib.root / "npcs" / ("draussen_" + std::to_string(k) + ".json");
        made.push_back(file);
        auto t0 = Clock::now();
        write_json_file(file, json{{"type", "npc"}, {"data", {{"name", outer}}}}, 4,
                        JsonEscape::kKeepUnicode);
        // Gives up after ten seconds; the figure is then about 10 s, well over the goal of 2 s, so
        // a change that is not noticed shows as a goal not met. Each check is a full search, and
        // its time is part of the figure.
        while (!index_has(*lore, outer) && seconds_since(t0) < 10)
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        outside.push_back(seconds_since(t0));
        fs::path card = lib.root / "npcs" / ("draussen_" + std::to_string(k) + ".md");
        made.push_back(card);
        auto t1 = Clock::now();
        // The card's text does not hold the entry's name, so the name can reach the listing only
        // through the JSON companion.
        put(card, "kein Titel");
        while (files.get_all_files_optimized()->find(outer) == std::string::npos &&
               seconds_since(t1) < 10)
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        outside_listing.push_back(seconds_since(t1));

        auto t2 = Clock::now();
        lore->refresh_index();
        walk.push_back(seconds_since(t2));
      }
      // Removed while the watcher and the listener still exist, so that the index can learn of it.
      // The search figures and the comparison with the reference below expect the library without
      // these entries.
      for (const fs::path& f : made) fs::remove(f);
      watcher.wait_idle();
      lore->wait_settled();
    }
    // The listener refers to local variables of this block and has to go before they do.
    files.changes().unsubscribe(listener);
    record(n, "index_walk_s", median(walk));
    line("index walk (fallback without announcements)", median(walk) * 1e3, "ms");
    record(n, "index_after_save_s", median(t));
    line("a save reaches the index (announcement)", median(t) * 1e3, "ms");
    record(n, "outside_to_index_s", median(outside));
    line("an outside write reaches the index (inotify)", median(outside) * 1e3, "ms");
    record(n, "outside_to_listing_s", median(outside_listing));
    line("an outside write reaches the listing", median(outside_listing) * 1e3, "ms");
  }

  // Search. The median of each question over the runs; the p99 over at least 20
  // runs of every question, so that it is not simply the slowest single sample.
  std::vector<double> per_question, all_samples;
  // With the 19 questions and 20 runs each there are 380 samples, enough for the p99 to leave the
  // three slowest out.
  const int search_runs = std::max(o.runs, 20);
  size_t slowest = 0;
  for (const auto& q : qs) {
    std::vector<double> t;
    (void)lore->get_context_string(q);
    for (int k = 0; k < search_runs; ++k) {
      auto t0 = Clock::now();
      (void)lore->get_context_string(q);
      t.push_back(seconds_since(t0));
    }
    all_samples.insert(all_samples.end(), t.begin(), t.end());
    // Uses only the first o.runs samples, so that it is a median over as many runs as the other
    // figures. search_runs is at least that large, so the range exists.
    per_question.push_back(median(std::vector<double>(t.begin(), t.begin() + o.runs)));
    // An index into per_question and qs alike, which are in the same order.
    if (per_question.back() > per_question[slowest]) slowest = per_question.size() - 1;
  }
  double search_median = median(per_question), search_p99 = percentile(all_samples, 0.99);
  record(n, "search_median_s", search_median);
  record(n, "search_p99_s", search_p99);
  record(n, "search_slowest_median_s", per_question[slowest]);
  line("search, median over the questions", search_median * 1e3, "ms");
  line("search, p99 of every run", search_p99 * 1e3, "ms",
       "(" + std::to_string(all_samples.size()) + " runs)");
  line("search, the slowest question's median", per_question[slowest] * 1e3, "ms",
       "(\"" + to_utf8(to_u32(qs[slowest]).substr(0, 40)) + "\")");

  // Listing.
  std::printf(" listing (in process)\n");
  {
    FileManager files(lib.root);
    double uncached;
    {
      QuietStdout quiet;
      // The cache is dropped inside the timed function, warm-up included, so each run builds the
      // listing again from the files.
      uncached = timed(o.runs, [&] {
        files.invalidate_cache();
        (void)files.get_all_files_optimized();
      });
    }
    record(n, "listing_uncached_s", uncached);
    line("all-files listing, uncached", uncached * 1e3, "ms",
         times_of(uncached, floor_listing_n, "floor") + ", " +
             times_of(uncached, floor_listing_1, "1-thread floor"));
  }

  // ZIP.
  if (o.zip) {
    std::printf(" ZIP export (in process) and Info-ZIP\n");
    // Both archives lie beside the library; inside it they would be packed by the next export.
    fs::path dest = lib.root.parent_path() / "export.zip";
    fs::path theirs = lib.root.parent_path() / "infozip.zip";
    // At 50,000 entries three timed runs at most, plus the warm-up that timed() adds.
    int zip_runs = n >= 50000 ? std::min(o.runs, 3) : o.runs;
    double mine = timed(zip_runs, [&] { write_library_zip(lib.root, dest); });
    double info = timed(zip_runs, [&] {
      // zip would otherwise update its earlier archive, which is different work from writing a new
      // one.
      fs::remove(theirs);
      run_command({"sh", "-c",
                   "cd '" + lib.root.string() + "' && zip -r -6 -q '" + theirs.string() + "' ."},
                  3600000);
    });
    // The export's threads: counted while one more export runs, less the threads
    // the process had before it (the sampler itself is one of them).
    std::atomic<bool> done{false};
    // While it runs, only the sampler writes `peak`, and it is read after the join, so it needs no
    // lock. Threads that live for less than the 500 microseconds between two samples can be
    // missed.
    size_t before = thread_count(), peak = before;
    std::thread sampler([&] {
      while (!done.load()) {
        peak = std::max(peak, thread_count());
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
    write_library_zip(lib.root, dest);
    done = true;
    sampler.join();
    // With 1 thread before and a peak of 10, the sampler is taken off as well and 8 remain for the
    // export.
    double zip_threads = static_cast<double>(peak) - static_cast<double>(before) - 1;
    record(n, "zip_threads", zip_threads);
    // The number the goal table compares with for equality: one thread per usable CPU, 16 at most.
    record(n, "zip_threads_expected", std::min(cpus, 16u));
    double size_ratio =
        static_cast<double>(fs::file_size(dest)) / static_cast<double>(fs::file_size(theirs));
    RunResult test = run_command({"unzip", "-tqq", dest.string()}, 3600000);
    // The names of 50,000 entries pass the default output limit by far.
    RunResult names = run_command({"unzip", "-Z1", dest.string()}, 3600000, 256u << 20);
    // Sorted like all_files(), which lists regular files only; a directory entry in the archive
    // would therefore make the two lists differ.
    std::vector<std::string> listed;
    std::istringstream in(names.output);
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) listed.push_back(l);
    std::sort(listed.begin(), listed.end());
    bool same_files = listed == all_files(lib.root);
    record(n, "zip_s", mine);
    record(n, "infozip_s", info);
    record(n, "zip_size_ratio", size_ratio);
    record(n, "zip_test_ok", test.exit_code == 0 ? 1 : 0);
    record(n, "zip_same_files", same_files ? 1 : 0);
    line("export_library_zip", mine * 1e3, "ms", faster_than(mine, info, "zip -r -6"));
    line("archive size / zip -r -6", size_ratio, "", "");
    std::printf("  deflate threads: %.0f (the affinity mask allows %u)\n", zip_threads, cpus);
    std::printf("  unzip -t: %s; entries equal the library's files: %s\n",
                test.exit_code == 0 ? "clean" : test.output.c_str(), same_files ? "yes" : "NO");
    fs::remove(dest);
    fs::remove(theirs);
  }

  // Over the bridge.
  if (o.bridge) {
    std::printf(" headless host over the bridge\n");
    // Destroyed at the end of this block at the latest, which ends the host and deletes its
    // folder, also when it did not start properly.
    Host h;
    if (!start_host(h, lib.root)) {
      std::printf("  could not start build/karvelt --headless\n");
    } else {
      record(n, "bridge_line_s", h.bridge_line_s);
      line("start to the bridge line", h.bridge_line_s * 1e3, "ms");
      // Waits up to ten minutes. If the line does not come, the time stays NaN and the goal shows
      // as not measured.
      h.wait_line(" indiziert.", 600);
      double index_line;
      {
        // The drain thread is still running and may write this value, hence the lock.
        std::lock_guard<std::mutex> lock(h.mu);
        index_line = h.index_line_s;
      }
      record(n, "host_index_line_s", index_line);
      line("start to the first build's log line", index_line * 1e3, "ms",
           index_line > h.bridge_line_s ? "(after the bridge line)" : "(BEFORE the bridge line)");
      auto t0 = Clock::now();
      // Goes through the general client, which keeps the whole body; its size is what the cached
      // answers below are checked against.
      HttpResponse first = h.call("get_all_library_files_optimized");
      double first_s = seconds_since(t0);
      std::vector<double> cached;
      h.quick_call("get_all_library_files_optimized");  // the connection made
      for (int k = 0; k < o.runs; ++k) {
        auto t1 = Clock::now();
        auto [status, length] = h.quick_call("get_all_library_files_optimized");
        cached.push_back(seconds_since(t1));
        // A failed quick_call() has the status -1 and is reported here too.
        if (status != 200 || static_cast<size_t>(length) != first.body.size())
          std::printf("  listing differs\n");
      }
      record(n, "bridge_listing_first_s", first_s);
      record(n, "bridge_listing_cached_s", median(cached));
      record(n, "listing_bytes", static_cast<double>(first.body.size()));
      line("all-files listing over the bridge, first", first_s * 1e3, "ms");
      line("all-files listing over the bridge, cached", median(cached) * 1e3, "ms",
           "(" + std::to_string(first.body.size() / 1024) + " KiB)");
      record(n, "host_rss_after_listing_mib", static_cast<double>(h.status_kib("VmRSS:")) / 1024);
      if (o.zip) {
        // The path is handed over before the export is called, so that the export has its target
        // without a dialog. It has no extension; the file removed afterwards is this name with
        // ".zip" added.
        fs::path dest = h.dir / "bridge-export";
        h.post("/test/dialogs", dump_compact(json::array({dest.string()})));
        auto t2 = Clock::now();
        HttpResponse z = h.call("export_library_zip");
        record(n, "bridge_zip_s", seconds_since(t2));
        if (z.status != 200 || z.body.find("\"success\":true") == std::string::npos)
          std::printf("  export over the bridge failed: %s\n", z.body.c_str());
        fs::remove(dest.string() + ".zip");
      }
      // VmRSS is what the host holds now, VmHWM the most it has held since it started. Both come
      // in KiB and are recorded in MiB.
      double rss = static_cast<double>(h.status_kib("VmRSS:")) / 1024;
      double hwm = static_cast<double>(h.status_kib("VmHWM:")) / 1024;
      record(n, "host_rss_mib", rss);
      record(n, "host_peak_mib", hwm);
      line("host RSS after listing and ZIP", rss, "MiB",
           "(peak " + std::to_string(lround(hwm)) + " MiB)");
      // Ended before the reference starts, so that the host does not take CPU time or memory from
      // it.
      h.stop();
    }
  }

  // CPython.
  if (o.reference) {
    std::printf(" CPython reference (bench/reference.py)\n");
    fs::path qfile = lib.root.parent_path() / "questions.json";
    fs::path out = lib.root.parent_path() / "reference.json";
    std::ofstream(qfile) << dump_compact(json(qs));
    // At 50,000 entries a CPython search takes seconds: fewer questions, one round.
    size_t nq = n >= 50000 ? 8 : qs.size();
    int rounds = n >= 10000 ? 1 : 3;
    int runs = n >= 50000 ? 3 : o.runs;
    RunResult r = run_command({"python3", fs::path(KARVELT_SOURCE_DIR) / "bench" / "reference.py",
                               lib.root.string(), qfile.string(), out.string(),
                               std::to_string(runs), std::to_string(rounds), std::to_string(nq)},
                              7200000);
    // After a failure none of the ref_ figures is recorded, and the goals that need them show as
    // not measured.
    if (r.exit_code != 0) {
      std::printf("  reference failed: %s\n", r.output.c_str());
    } else {
      json ref = read_json_file(out);
      double ref_build = ref["build_s"].get<double>(), ref_listing = ref["listing_s"].get<double>();
      std::vector<double> ref_search;
      for (const auto& v : ref["search_s"]) ref_search.push_back(v.get<double>());
      // per_question follows the order of qs, so these are the same questions the reference
      // answered. The median over all of them would compare different work.
      std::vector<double> mine_subset(per_question.begin(), per_question.begin() + nq);
      double ref_median = median(ref_search);
      record(n, "ref_build_s", ref_build);
      record(n, "ref_listing_s", ref_listing);
      record(n, "ref_search_median_s", ref_median);
      record(n, "search_subset_median_s", median(mine_subset));
      line("CPython index build", ref_build * 1e3, "ms");
      line("program index build", build * 1e3, "ms", faster_than(build, ref_build, "CPython"));
      line("CPython listing", ref_listing * 1e3, "ms");
      line("CPython search (difflib), median", ref_median * 1e3, "ms");
      line("program search, same questions, median", median(mine_subset) * 1e3, "ms",
           faster_than(median(mine_subset), ref_median, "CPython"));

      // The same answers: index, hit lists, listing.
      auto entries = lore->entries();
      // Works as a flag: different sizes set it to 1 and skip the loop, which could otherwise
      // reach past the shorter list. The loop itself stops at the first difference.
      size_t index_diff = entries.size() == ref["index"].size() ? 0 : 1;
      for (size_t i = 0; !index_diff && i < entries.size(); ++i) {
        const json& e = ref["index"][i];
        // Compares position by position, so both indexes have to hold their entries in the same
        // order too.
        if (entries[i]->path != e[0] || entries[i]->name != e[1] || entries[i]->type != e[2] ||
            entries[i]->text != e[3])
          ++index_diff;
      }
      size_t hit_diff = 0;
      for (size_t k = 0; k < nq; ++k) {
        // The paths are compared as lists, so the order of the hits counts as well as their
        // number.
        json mine = json::array();
        for (const auto& e : lore->search(qs[k], 1000000)) mine.push_back(e->path);
        if (mine != ref["hits"][qs[k]]) ++hit_diff;
      }
      FileManager files(lib.root);
      json listing;
      {
        QuietStdout quiet;
        files.invalidate_cache();
        // Compared as parsed JSON and not as text, so differences in spacing or escaping do not
        // count.
        listing = parse_json(*files.get_all_files_optimized());
      }
      bool same_listing = listing == read_json_file(out.string() + ".listing");
      record(n, "same_index", index_diff == 0 ? 1 : 0);
      record(n, "same_hits", hit_diff == 0 ? 1 : 0);
      record(n, "same_listing", same_listing ? 1 : 0);
      std::printf("  same index: %s; same hit lists: %s (%zu of %zu differ); same listing: %s\n",
                  index_diff ? "NO" : "yes", hit_diff ? "NO" : "yes", hit_diff, nq,
                  same_listing ? "yes" : "NO");
      // A second process that is asked for the listing's memory alone; the first also answered
      // searches, which would be in its peak.
      RunResult rss =
          run_command({"python3", fs::path(KARVELT_SOURCE_DIR) / "bench" / "reference.py",
                       "--listing-rss", lib.root.string()},
                      3600000);
      double kib = std::strtod(rss.output.c_str(), nullptr);
      record(n, "ref_listing_peak_mib", kib / 1024);
      line("CPython listing + JSON text, peak RSS", kib / 1024, "MiB");
    }
  }
}

// The machine's load (1, 5, 15 minute averages), as /proc/loadavg has it: the runs
// share the machine, and a figure taken under load is read with it.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The CPU time of the CPUs this run may use, from /proc/stat, and the part of it
// the hypervisor gave to other guests (steal): on a shared virtual machine the same
// work times very differently with it, so the table states it beside the load.
struct CpuTimes {
  // Counters that only grow, in clock ticks; main() takes the difference of two readings and uses
  // just the ratio, so the length of a tick does not matter.
  unsigned long long total = 0, steal = 0;
};
CpuTimes cpu_times() {
  std::optional<cpu_set_t> set = affinity();
  // Without a mask both readings are zero, and main() then leaves the share out.
  if (!set) return {};
  CpuTimes t;
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    unsigned cpu = 0;
    if (std::sscanf(line.c_str(), "cpu%u ", &cpu) != 1 || !CPU_ISSET(cpu, &*set)) continue;
    std::istringstream fields(line.substr(line.find(' ')));
    unsigned long long v = 0;
    for (int i = 0; fields >> v && i < 8; ++i) {  // user .. steal; guest time is in user
      t.total += v;
      // Counted from 0, field 7 is steal, after user, nice, system, idle, iowait, irq and softirq.
      // It is part of the total too, so the share is a part of the whole time.
      if (i == 7) t.steal += v;
    }
  }
  return t;
}

// --- the goal table -------------------------------------------------------------------

// A goal's figure in one run, with its ratio (to the goal's limit or its reference),
// and whether it is met; `state` -1: the goal does not apply to this run.
struct Verdict {
  // The text for the table's cell; print_goals() puts the verdict in front of it.
  std::string figure;
  int state;
};

struct Goal {
  // `check` sees nothing but a run's JSON, so it judges a saved file and the run just finished in
  // the same way.
  std::string text;
  std::function<Verdict(const json&)> check;
};

// Accepts up to three numbers; those the format does not use are ignored. Longer results are cut
// at 159 characters.
std::string fmt(const char* f, double a, double b = 0, double c = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, f, a, b, c);
  return buf;
}

bool missing(double v) { return std::isnan(v); }

// "168.5 ms, 1.12x the limit"
Verdict under_ms(double v, double limit_s, bool strict = true) {
  // The value and the limit are in seconds: 0.1685 against 0.150 gives the example above. `strict`
  // decides whether a value equal to the limit still counts as met.
  if (missing(v)) return {"not measured", -1};
  bool met = strict ? v < limit_s : v <= limit_s;
  return {fmt("%.1f ms, %.2fx the limit", v * 1e3, v / limit_s), met ? 1 : 0};
}

Verdict under_mib(double v, double limit) {
  if (missing(v)) return {"not measured", -1};
  return {fmt("%.0f MiB, %.2fx the limit", v, v / limit), v <= limit ? 1 : 0};
}

// Whole thousands only: 50000 becomes "50k".
std::string sk(int n) { return std::to_string(n / 1000) + "k"; }

// The checks are stored and run later, after the loops here have ended, so they capture the size
// by value.
std::vector<Goal> goals() {
  std::vector<Goal> g;
  g.push_back({"1. index build <= 150 ms, 10k", [](const json& r) {
                 return under_ms(result(r, 10000, "index_build_s"), 0.150, false);
               }});
  for (int n : {1000, 10000, 50000})
    g.push_back({std::string(n == 10000 ? "1." : "(1.)") +
                     " index build >= 3x faster than CPython, " + sk(n),
                 [=](const json& r) {
                   double mine = result(r, n, "index_build_s"), ref = result(r, n, "ref_build_s");
                   // If either time is missing, the quotient is NaN as well, so one test covers
                   // both. Most ratios below rely on this.
                   double x = ref / mine;
                   if (missing(x)) return Verdict{"not measured", -1};
                   // The goal names 10k; the other sizes are shown beside it.
                   return Verdict{fmt("%.1fx (%.0f ms against %.0f ms)", x, mine * 1e3, ref * 1e3),
                                  n != 10000 ? -1
                                  : x >= 3   ? 1
                                             : 0};
                 }});
  for (int n : {10000, 50000})
    g.push_back({"2. a program write reaches the index < 5 ms, " + sk(n), [=](const json& r) {
                   Verdict v = under_ms(result(r, n, "index_after_save_s"), 0.005);
                   double walk = result(r, n, "index_walk_s");
                   // The time of a full walk is shown beside the figure but has no part in the
                   // verdict.
                   if (!missing(walk)) v.figure += fmt(" (a walk: %.0f ms)", walk * 1e3);
                   return v;
                 }});
  for (int n : {10000, 50000})
    g.push_back(
        {"2. an outside write in the index and the listing < 2 s, " + sk(n), [=](const json& r) {
           double i = result(r, n, "outside_to_index_s"), l = result(r, n, "outside_to_listing_s");
           // The slower of the two decides, as the change must have reached both.
           Verdict v = under_ms(std::max(i, l), 2.0);
           if (!missing(i)) v.figure += fmt(" (index %.0f ms, listing %.0f ms)", i * 1e3, l * 1e3);
           return v;
         }});
  for (int n : {10000, 50000})
    g.push_back({"3. the bridge line before the first build is done, " + sk(n), [=](const json& r) {
                   double b = result(r, n, "bridge_line_s"), i = result(r, n, "host_index_line_s");
                   // Without this test a missing time would make the comparison false and count as
                   // a goal not met.
                   if (missing(b) || missing(i)) return Verdict{"not measured", -1};
                   return Verdict{
                       fmt("bridge %.0f ms, index %.0f ms (%.2fx)", b * 1e3, i * 1e3, b / i),
                       b < i ? 1 : 0};
                 }});
  for (int n : {10000, 50000})
    g.push_back(
        {"3. an early question waits and gets the ready answer, " + sk(n), [=](const json& r) {
           double early = result(r, n, "early_question_before_ready"),
                  same = result(r, n, "early_question_same"), s = result(r, n, "early_question_s");
           if (missing(same)) return Verdict{"not measured", -1};
           return Verdict{fmt("answered after %.0f ms, ", s * 1e3) +
                              (early == 1 ? "asked before ready" : "index was ready") +
                              (same == 1 ? ", same answer" : ", DIFFERENT answer"),
                          same == 1 && early == 1 ? 1 : 0};
         }});
  for (int n : {10000, 50000})
    g.push_back(
        {"4. search median >= 300x CPython difflib, same hits, " + sk(n), [=](const json& r) {
           // The median over the questions that the reference answered too, not over all of them.
           double mine = result(r, n, "search_subset_median_s"),
                  ref = result(r, n, "ref_search_median_s");
           double x = ref / mine;
           if (missing(x)) return Verdict{"not measured", -1};
           // Speed alone is not enough: the goal is missed if any hit list differs.
           bool same = result(r, n, "same_hits") == 1;
           return Verdict{fmt("%.0fx (%.2f ms against %.0f ms)", x, mine * 1e3, ref * 1e3) +
                              (same ? ", same hits" : ", hits DIFFER"),
                          x >= 300 && same ? 1 : 0};
         }});
  g.push_back({"4. search p99 < 10 ms, 10k",
               [](const json& r) { return under_ms(result(r, 10000, "search_p99_s"), 0.010); }});
  g.push_back({"4. search p99 < 40 ms, 50k",
               [](const json& r) { return under_ms(result(r, 50000, "search_p99_s"), 0.040); }});
  for (auto [a, b] : {std::pair{1000, 10000}, std::pair{10000, 50000}})
    g.push_back({"4. search grows no faster than the library, " + sk(a) + " -> " + sk(b),
                 [=](const json& r) {
                   // Compares growth with growth: from 0.2 ms at 1,000 entries to 1.5 ms at 10,000
                   // is 7.5x for a 10x library, which meets the goal.
                   double x = result(r, b, "search_median_s") / result(r, a, "search_median_s");
                   double lib = static_cast<double>(b) / a;
                   if (missing(x)) return Verdict{"not measured", -1};
                   return Verdict{fmt("%.1fx for a %.0fx library", x, lib), x <= lib ? 1 : 0};
                 }});
  // The read-once floor reads the files one after another; the listing may use
  // every CPU it has (the figure against a floor read on as many threads is printed
  // beside it in the run's own lines).
  for (int n : {10000, 50000})
    g.push_back({"5. uncached listing <= 1.2x the read-once floor, " + sk(n), [=](const json& r) {
                   double mine = result(r, n, "listing_uncached_s"),
                          floor = result(r, n, "floor_listing_1_s");
                   double x = mine / floor;
                   if (missing(x)) return Verdict{"not measured", -1};
                   return Verdict{
                       fmt("%.2fx (%.0f ms against %.0f ms)", x, mine * 1e3, floor * 1e3),
                       x <= 1.2 ? 1 : 0};
                 }});
  g.push_back({"5. cached listing over the bridge < 10 ms, 10k", [](const json& r) {
                 return under_ms(result(r, 10000, "bridge_listing_cached_s"), 0.010);
               }});
  g.push_back({"5. host RSS after listing + ZIP <= 120 MiB, 10k",
               [](const json& r) { return under_mib(result(r, 10000, "host_rss_mib"), 120); }});
  g.push_back({"5. host RSS after listing + ZIP <= 400 MiB, 50k",
               [](const json& r) { return under_mib(result(r, 50000, "host_rss_mib"), 400); }});
  for (int n : {1000, 10000, 50000})
    g.push_back({"memory peaks (host VmHWM; CPython listing), " + sk(n), [=](const json& r) {
                   double host = result(r, n, "host_peak_mib"),
                          ref = result(r, n, "ref_listing_peak_mib");
                   if (missing(host)) return Verdict{"not measured", -1};
                   // State -1 throughout: these rows inform and carry no verdict.
                   return Verdict{
                       fmt("host %.0f MiB, CPython %.0f MiB (%.2fx)", host, ref, host / ref), -1};
                 }});
  for (int n : {10000, 50000})
    g.push_back(
        {"6. ZIP >= 2.5x faster than zip -r -6 on two cores, " + sk(n), [=](const json& r) {
           double mine = result(r, n, "zip_s"), info = result(r, n, "infozip_s");
           double x = info / mine;
           if (missing(x)) return Verdict{"not measured", -1};
           // Judged only in a run that had exactly two CPUs; in other runs the ratio is shown
           // without a verdict.
           int state = r.value("cpus", 0) == 2 ? (x >= 2.5 ? 1 : 0) : -1;
           return Verdict{fmt("%.2fx (%.0f ms against %.0f ms)", x, mine * 1e3, info * 1e3), state};
         }});
  for (int n : {10000, 50000})
    g.push_back({"6. archive <= 101% of zip -r -6, unzip -t clean, the library's files, " + sk(n),
                 [=](const json& r) {
                   double v = result(r, n, "zip_size_ratio");
                   if (missing(v)) return Verdict{"not measured", -1};
                   bool test = result(r, n, "zip_test_ok") == 1,
                        same = result(r, n, "zip_same_files") == 1;
                   return Verdict{fmt("%.1f%%", v * 100) + (test ? ", clean" : ", unzip -t FAILS") +
                                      (same ? ", same files" : ", files DIFFER"),
                                  v <= 1.01 && test && same ? 1 : 0};
                 }});
  g.push_back({"6. deflate threads follow the affinity mask", [](const json& r) {
                 double t = result(r, 10000, "zip_threads"),
                        want = result(r, 10000, "zip_threads_expected");
                 if (missing(t)) return Verdict{"not measured", -1};
                 // Equality is asked for, so one thread too many misses the goal just as one too
                 // few does.
                 return Verdict{fmt("%.0f threads, mask allows %.0f", t, want), t == want ? 1 : 0};
               }});
  // These figures are not measured here: they come from a file merged with --with, under the
  // member "desktop". Without it both goals show as not measured.
  auto desktop = [](const json& r, const char* key) -> double {
    auto d = r.find("desktop");
    if (d == r.end() || !d->contains(key) || !(*d)[key].is_number()) return NAN;
    return (*d)[key].get<double>();
  };
  g.push_back({"7. desktop: main window <= 450 MiB in all, empty library",
               [=](const json& r) { return under_mib(desktop(r, "main_mib"), 450); }});
  g.push_back({"7. desktop: main + two viewers + popout <= 650 MiB",
               [=](const json& r) { return under_mib(desktop(r, "all_mib"), 650); }});
  return g;
}

// Prints a Markdown table with one column per run. Each row has to give every run a cell, even an
// empty verdict, or the columns would shift.
void print_goals(const std::vector<std::pair<std::string, json>>& runs) {
  std::printf("\n| goal |");
  for (const auto& [label, r] : runs) std::printf(" %s |", label.c_str());
  std::printf("\n|---|");
  for (size_t i = 0; i < runs.size(); ++i) std::printf("---|");
  std::printf("\n| load average at start / end |");
  for (const auto& [label, r] : runs)
    std::printf(" %s / %s |", r.value("load_start", std::string("?")).c_str(),
                r.value("load_end", std::string("?")).c_str());
  std::printf("\n| CPU time taken by the hypervisor (steal) on the run's CPUs |");
  for (const auto& [label, r] : runs) {
    if (r.contains("steal_share"))
      std::printf(" %.1f %% |", 100 * r["steal_share"].get<double>());
    else
      std::printf(" not measured |");
  }
  std::printf("\n");
  for (const Goal& g : goals()) {
    std::printf("| %s |", g.text.c_str());
    for (const auto& [label, r] : runs) {
      // A state of -1 gives no word, so the cell holds only the figure.
      auto [figure, state] = g.check(r);
      const char* word = state == 1 ? "**met**" : state == 0 ? "**NOT met**" : "";
      std::printf(" %s%s%s |", word, *word ? ": " : "", figure.c_str());
    }
    std::printf("\n");
  }
}

}  // namespace
}  // namespace karvelt

int main(int argc, char** argv) {
  using namespace karvelt;
  Options o;
  std::vector<std::string> goal_files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the following argument as the option's value and moves `i` on, so that the loop does
    // not read it as an option. At the end of the line it answers an empty string.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--sizes") {
      // A given list replaces the default sizes and does not add to them.
      o.sizes.clear();
      std::istringstream in(next());
      for (std::string s; std::getline(in, s, ',');) o.sizes.push_back(std::stoi(s));
    } else if (a == "--runs") {
      // At least one run, since the median of no samples is NaN.
      o.runs = std::max(1, std::stoi(next()));
    } else if (a == "--no-reference") {
      o.reference = false;
    } else if (a == "--no-bridge") {
      o.bridge = false;
    } else if (a == "--no-zip") {
      o.zip = false;
    } else if (a == "--json") {
      o.json_out = next();
    } else if (a == "--with") {
      // Merges the top-level members of a JSON file into the results (the desktop
      // memory benchmark's figures).
      o.with_files.push_back(next());
    } else if (a == "--label") {
      o.label = next();
    } else if (a == "--profile") {
      // --profile build|listing|search N: one operation N times at the first size,
      // nothing else (for perf record).
      o.profile = next();
      o.runs = std::max(1, std::stoi(next()));
    } else if (a == "--goals") {
      while (i + 1 < argc) goal_files.push_back(argv[++i]);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  // Only prints the table from saved runs; nothing is generated or measured.
  if (!goal_files.empty()) {
    std::vector<std::pair<std::string, json>> runs;
    for (const auto& f : goal_files) {
      json r = read_json_file(f);
      // The label stored in the run heads its column, or the file's name if it has none.
      runs.emplace_back(r.value("label", f), r);
    }
    print_goals(runs);
    return 0;
  }
  if (!o.profile.empty()) {
    profile(o, o.sizes.front());
    return 0;
  }
  if (o.label.empty()) o.label = std::to_string(usable_cpus()) + " CPUs";
  g_results["label"] = o.label;
  g_results["cpus"] = usable_cpus();
  g_results["load_start"] = load_average();
  // Read right before the first size and again after the last, so the share covers the
  // measurements, with the generation of a missing library among them.
  const CpuTimes before = cpu_times();
  for (int n : o.sizes) measure_size(o, n);
  g_results["load_end"] = load_average();
  const CpuTimes after = cpu_times();
  // False when the counters could not be read, which also avoids a division by zero.
  if (after.total > before.total)
    g_results["steal_share"] = static_cast<double>(after.steal - before.steal) /
                               static_cast<double>(after.total - before.total);
  // Merged after the measurements, so a member with the same name replaces a measured one as a
  // whole. Files that do not exist are passed over.
  for (const auto& f : o.with_files) {
    if (!fs::exists(f)) continue;
    json extra = read_json_file(f);
    if (extra.is_object())
      for (auto it = extra.begin(); it != extra.end(); ++it) g_results[it.key()] = it.value();
  }
  // The saved file holds the merged members too, so that --goals can later print the same verdicts
  // from it.
  if (!o.json_out.empty()) std::ofstream(o.json_out) << g_results.dump(2);
  print_goals({{o.label, g_results}});
  return 0;
}
