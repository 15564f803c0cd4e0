/*
 * Sets up Ollama and one model as a background job whose progress can be polled. An accepted start
 * spawns a detached thread that probes the server and, when none answers, downloads, checks,
 * unpacks and starts one; it then pulls the model and looks for it in the server's list. The steps
 * share one State object, held by both the owner and the thread. Each stage replaces the progress
 * record whole, and a failure thrown anywhere in the job becomes its final record, which is also
 * what lets the next job start.
 */
#include "local_ai/ollama_setup.h"

#include <openssl/evp.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "local_ai/archive_unpack.h"
#include "local_ai/ollama_client.h"
#include "platform/http_client.h"
#include "platform/process.h"

namespace karvelt {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMiB = 1048576;
// A pull line beyond this ends the pull with a message of its own.
constexpr size_t kMaxPullLine = 1u << 20;
constexpr size_t kMaxModelName = 256;
constexpr size_t kMaxStatusShown = 200;

// Carries the text the user sees: run() catches it and puts what() into the record's `error`.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string mb(uint64_t bytes) { return std::to_string(bytes / kMiB); }

// A JSON number as a byte count: anything else, or a negative number, counts as 0.
uint64_t as_count(const json& v) {
  // Unsigned is asked first because is_number_integer() is true for unsigned values too, and large
  // ones would not fit int64_t.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer())
    return v.get<int64_t>() > 0 ? static_cast<uint64_t>(v.get<int64_t>()) : 0;
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Converting a double outside the target's range is undefined, so the range is tested before
    // the cast. NaN fails the first comparison and gives 0, as does 0.5.
    return d >= 1 && d < 9.0e18 ? static_cast<uint64_t>(d) : 0;
  }
  return 0;
}

// Control characters would break the log line; very long texts are cut.
std::string shown_status(const std::string& status) {
  // Cut by code points so that no character is split. The byte loop afterwards can't damage one
  // either, since bytes below 0x20 and 0x7f don't occur inside a UTF-8 sequence.
  std::string out = cut_code_points(status, kMaxStatusShown);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

bool probe(const std::string& base_url, long timeout_ms) {
  HttpRequest req;
  req.url = base_url + "/api/tags";
  req.connect_timeout_ms = timeout_ms;
  req.timeout_ms = timeout_ms;
  req.max_body_bytes = 16u << 20;
  HttpResponse r = http_request(req);
  return r.ok() && r.status == 200;
}

std::string to_hex(const unsigned char* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

std::string lower_hex(std::string s) {
  s = trim(s);
  for (char& c : s)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Expects the output of lower_hex: capitals are refused here. A SHA-256 has 32 bytes, hence 64
// digits.
bool is_sha256_hex(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A running digest for one download: add() takes the pieces in order, and hex() finalises the
// context, so it is called once, after the last piece.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void add(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    return to_hex(out, n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// A private folder (mode 0700) in the temporary folder, removed with everything in
// it when the job ends either way.
class PrivateTempDir {
 public:
  explicit PrivateTempDir(const fs::path& root) {
    std::string tmpl = (root / "karvelt-ollama-XXXXXX").string();
    // mkdtemp replaces the X's in place and needs a writable, null-terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))  // mkdtemp makes it 0700
      throw Failure("Kein temporärer Ordner für den Download: " + root.string());
    path_ = buf.data();
  }
  ~PrivateTempDir() {
    // The error_code form doesn't throw on a failed removal; this destructor also runs while a
    // Failure is unwinding.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The archive's file name from its address ("ollama-linux-amd64.tgz").
std::string archive_file_name(const std::string& url) {
  // Query and fragment go first, as they may contain slashes: "/a/ollama.tgz?x=b/c" gives
  // "ollama.tgz". With no slash at all, rfind's npos plus 1 is 0 and the whole text is kept.
  std::string path = url.substr(0, url.find_first_of("?#"));
  std::string name = path.substr(path.rfind('/') + 1);
  std::string safe = sanitize_filename(name);
  // "." and ".." would name a folder instead of a file in it.
  return safe.empty() || safe == "." || safe == ".." ? "ollama-archive" : safe;
}

}  // namespace

json SetupProgress::to_json() const {
  json out = json::object();
  out["running"] = running;
  out["step"] = step;
  out["percent"] = percent;
  out["done"] = done;
  out["error"] = error;
  return out;
}

OllamaSetupConfig OllamaSetupConfig::from_app_config(const AppConfig& app) {
  OllamaSetupConfig c;
  c.base_url = ollama_base_url(app.ollama_host);
  std::string host = trim(app.ollama_host);
  // Kept beside base_url because start_server passes this form to the server as OLLAMA_HOST, while
  // base_url is where the job sends its requests.
  c.ollama_host = host.empty() ? "127.0.0.1:11434" : host;
  c.archive_url = app.ollama_archive_url;
  c.archive_sha256 = app.ollama_archive_sha256;
  c.install_dir = app.paths.user_data_dir / "ollama";
  std::error_code ec;
  c.temp_root = fs::temp_directory_path(ec);
  if (ec) c.temp_root = "/tmp";
  return c;
}

fs::path installed_ollama_executable(const fs::path& install_dir) {
  return install_dir / "bin" / "ollama";
}

// Returns the complaint, or "" for a usable name. Length is counted in code points, and the range
// 0x80 to 0x9f covers the second block of control characters.
std::string check_model_name(const std::string& model) {
  if (model.empty()) return "Ungültiger Modellname: leer.";
  if (count_code_points(model) > kMaxModelName)
    return "Ungültiger Modellname: länger als " + std::to_string(kMaxModelName) + " Zeichen.";
  for (char32_t cp : to_u32(model))
    if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0) || is_space(cp))
      return "Ungültiger Modellname: enthält Leer- oder Steuerzeichen.";
  return "";
}

// The detached thread holds its own shared_ptr to this, so the state outlives the OllamaSetup
// object if the job is still running. `config` is const and is read without the lock.
struct OllamaSetup::State {
  explicit State(OllamaSetupConfig c) : config(std::move(c)) {}
  const OllamaSetupConfig config;
  mutable std::mutex mu;
  mutable std::condition_variable idle_cv;
  SetupProgress record;     // guarded by mu
  bool job_active = false;  // guarded by mu
  std::atomic<bool> cancel{false};

  // Replaces the record whole; the final record (done or failed) also ends the job.
  void report(const std::string& step, int pct, bool done = false, const std::string& error = "") {
    SetupProgress next;
    next.step = step;
    next.percent = pct;
    next.done = done;
    next.error = error;
    // Not passed in but derived: a record is final when it is done or has an error text.
    next.running = !done && error.empty();
    {
      std::lock_guard<std::mutex> lock(mu);
      record = next;
    }
    log_line("[Ollama Setup] " + step + " (" + std::to_string(pct) + "%)");
    // Called without `mu` held, so the callback may ask for progress() without a deadlock. It runs
    // on the thread that reports.
    if (config.on_change) config.on_change(next);
    if (!next.running) {
      // The job ends with its last record, once everyone has seen it.
      std::lock_guard<std::mutex> lock(mu);
      // Cleared only after the callback has returned. Until then start() refuses a new job and
      // wait_until_idle keeps waiting.
      job_active = false;
      idle_cv.notify_all();
    }
  }
  void fail(const std::string& error) {
    log_line("[Ollama Setup] Fehler: " + error);
    // The non-empty error makes this the final record and ends the job.
    report("", 0, false, error);
  }
  void check_cancel() const {
    if (cancel.load()) throw Failure("Einrichtung abgebrochen.");
  }
  // Sleeps up to `ms`, waking early when the job is called off.
  void pause(int ms) const {
    // Sleeps in slices of at most 50 ms, so a cancelled job leaves soon after. Even with `ms` 0
    // the flag is checked once.
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      check_cancel();
      std::this_thread::sleep_for(
          std::min<Clock::duration>(end - Clock::now(), std::chrono::milliseconds(50)));
    }
    check_cancel();
  }

  void run(const std::string& model);
  void install();
  void start_server();
  void pull(const std::string& model);
  void verify(const std::string& model);
};

void OllamaSetup::State::run(const std::string& model) {
  try {
    if (std::string why = check_model_name(model); !why.empty()) throw Failure(why);
    // Step 5 was reported when the job was accepted. The probe:
    if (!probe(config.base_url, 2000)) install();
    // Percentages are shared out by stage: 10 to 40 for the archive, 42 to 50 for unpacking and
    // starting, 55 to 98 for the pull. With a server already answering, the job jumps from 5 to
    // here.
    report("Lade KI-Modell " + model + "...", 55);
    pull(model);
    pause(config.after_pull_wait_ms);
    verify(model);
  } catch (const std::exception& e) {
    // An exception that got past run() would end the process, as it runs on a thread of its own.
    fail(e.what());
  } catch (...) {
    fail("Unbekannter Fehler.");
  }
}

void OllamaSetup::State::install() {
  report("Lade Ollama-Installer herunter...", 10);
  // The settings are checked before the temporary folder is made or a request is sent.
  const std::string url = trim(config.archive_url);
  const std::string want = lower_hex(config.archive_sha256);
  if (url.empty())
    throw Failure("Keine Download-Adresse für Ollama eingestellt (KARVELT_OLLAMA_URL).");
  // Nothing unchecked is ever unpacked or run, so without a checksum nothing is
  // fetched either.
  if (want.empty())
    throw Failure(
        "Keine Prüfsumme für den Ollama-Download eingestellt (KARVELT_OLLAMA_SHA256); "
        "ungeprüft wird nichts installiert.");
  if (!is_sha256_hex(want))
    throw Failure(
        "Die eingestellte Prüfsumme für den Ollama-Download ist keine SHA-256 (64 Hex-Zeichen).");

  // Lives until install() returns or throws, so the archive is removed on either way out, after
  // start_server has finished.
  PrivateTempDir tmp(config.temp_root);
  fs::path archive = tmp.path() / archive_file_name(url);
  Sha256 sha;
  HttpRequest req;
  req.url = url;
  req.connect_timeout_ms = config.download_idle_ms;
  req.idle_timeout_ms = config.download_idle_ms;
  req.timeout_ms = 0;
  // Plain http is allowed only when the configured address itself begins with it.
  req.protocols = url.rfind("http://", 0) == 0 ? "http,https" : "https";
  DownloadOptions opts;
  // Hashes the bytes as they arrive, which saves reading the archive a second time.
  opts.on_bytes = [&](std::string_view bytes) { sha.add(bytes); };
  opts.on_progress = [&](uint64_t done, uint64_t total) {
    if (cancel.load()) return false;
    // Without a known total there is no percentage to show, but the download goes on.
    if (total == 0) return true;
    // Maps the download onto 10 to 40: 50 of 200 MiB gives 10 + 50 * 30 / 200 = 17. The 128-bit
    // product can't overflow, and min() holds the result at 40.
    uint64_t pct = 10 + static_cast<uint64_t>(
                            static_cast<unsigned __int128>(std::min(done, total)) * 30 / total);
    report("Lade Ollama... " + mb(done) + " MB / " + mb(total) + " MB", static_cast<int>(pct));
    return true;
  };
  HttpStreamResult r = http_download_to_file(req, archive, opts);
  // Comes before the error test because a cancelled transfer may report an error too, and the user
  // should read that it was called off.
  check_cancel();
  if (!r.ok()) throw Failure("Download von Ollama fehlgeschlagen: " + r.error);
  std::string got = sha.hex();
  // Must stay ahead of unpack_archive: a mismatch throws while install_dir is still untouched.
  if (got != want)
    throw Failure("Prüfsumme des Ollama-Downloads stimmt nicht (erwartet " + want + ", erhalten " +
                  got + "); nichts wurde installiert.");

  report("Installiere Ollama...", 42);
  try {
    unpack_archive(archive, config.install_dir);
  } catch (const UnpackError& e) {
    throw Failure(std::string("Ollama-Archiv nicht installiert: ") + e.what());
  }
  start_server();
}

// An unpacked archive starts no server: the job starts the one it unpacked and
// waits until it answers.
void OllamaSetup::State::start_server() {
  report("Starte Ollama-Dienst...", 50);
  fs::path exe = installed_ollama_executable(config.install_dir);
  std::error_code ec;
  // With `ec` a missing file gives false instead of an exception, so the message can name what is
  // absent.
  if (!fs::is_regular_file(exe, ec)) throw Failure("Im Ollama-Archiv fehlt bin/ollama.");
  SpawnOptions o;
  o.argv = {exe.string(), "serve"};
  // Makes the new server listen at the configured address, the one base_url was derived from and
  // the loop below probes.
  o.extra_env = {{"OLLAMA_HOST", config.ollama_host}};
  SpawnResult s = spawn_detached(o);
  if (!s.ok()) throw Failure("Ollama-Dienst konnte nicht gestartet werden: " + s.error);
  auto deadline = Clock::now() + std::chrono::milliseconds(config.serve_wait_ms);
  for (;;) {
    // Each probe gets at least 250 ms, however short the poll interval is set.
    if (probe(config.base_url, std::max(250, config.serve_poll_ms))) return;
    // A server that has already exited won't answer later, so the rest of the wait is skipped.
    if (!child_running(s.pid)) throw Failure("Ollama-Dienst hat sich gleich wieder beendet.");
    if (Clock::now() >= deadline) {
      // Ends the server this job started before giving up, so it doesn't linger after the failure.
      stop_process(s.pid, 2000);
      throw Failure("Ollama-Dienst antwortet nicht (" +
                    std::to_string(config.serve_wait_ms / 1000) + " s gewartet).");
    }
    pause(config.serve_poll_ms);
  }
}

void OllamaSetup::State::pull(const std::string& model) {
  HttpRequest req;
  req.method = "POST";
  req.url = config.base_url + "/api/pull";
  req.headers = {{"Content-Type", "application/json"}};
  json body = json::object();
  body["name"] = model;
  body["stream"] = true;
  req.body = dump_compact(body);
  req.connect_timeout_ms = config.pull_idle_ms;
  req.idle_timeout_ms = config.pull_idle_ms;
  req.timeout_ms = 0;
  req.identity_encoding = true;

  // Both live across all lines of the stream: `total` keeps the largest value seen, `completed`
  // the latest one that isn't zero.
  uint64_t total = 0, completed = 0;
  auto on_line = [&](std::string_view raw) {
    if (cancel.load()) return false;
    if (raw.empty()) return true;
    std::string line = is_valid_utf8(raw) ? std::string(raw) : to_utf8(to_u32(raw));
    // With the third argument false a malformed line yields a discarded value instead of an
    // exception; such lines are skipped and the pull goes on.
    json doc = json::parse(line, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return true;
    std::string status;
    if (auto it = doc.find("status"); it != doc.end() && it->is_string())
      status = it->get<std::string>();
    uint64_t t = doc.contains("total") ? as_count(doc["total"]) : 0;
    uint64_t c = doc.contains("completed") ? as_count(doc["completed"]) : 0;
    if (t != 0 && t > total) total = t;
    if (c != 0) completed = c;
    if (total > 0 && completed > 0) {
      // A completed count beyond the largest total (a confused stream) shows 100 %.
      uint64_t pct = std::min<uint64_t>(
          100, static_cast<uint64_t>(static_cast<unsigned __int128>(completed) * 100 / total));
      // Maps the pull onto 55 to 98: 2048 of 4096 MiB is 50 percent, and 55 + 50 * 43 / 100 is 76.
      // The last step to 100 is left to verify().
      report("Lade " + model + "... " + std::to_string(pct) + "% (" + mb(completed) + " MB / " +
                 mb(total) + " MB)",
             static_cast<int>(55 + pct * 43 / 100));
    } else if (!status.empty()) {
      // Before the first counts arrive only the server's status text can be shown, at a fixed 57.
      report(model + ": " + shown_status(status), 57);
    }
    return true;
  };
  HttpStreamResult r = http_stream_lines(req, nullptr, on_line, kMaxPullLine);
  check_cancel();
  if (!r.ok()) {
    // Depends on the wording http_stream_lines uses for an overlong line; if that text changes,
    // the general message below appears instead.
    if (r.error.rfind("line longer", 0) == 0)
      throw Failure(
          "Antwort von Ollama beim Modell-Download: eine Zeile länger als 1 MiB ohne "
          "Zeilenumbruch.");
    throw Failure("Modell-Download fehlgeschlagen: " + r.error);
  }
}

void OllamaSetup::State::verify(const std::string& model) {
  HttpRequest req;
  req.url = config.base_url + "/api/tags";
  req.connect_timeout_ms = 5000;
  req.timeout_ms = 5000;
  req.max_body_bytes = 16u << 20;
  HttpResponse r = http_request(req);
  if (!r.ok()) throw Failure("Modellliste nicht abrufbar: " + r.error);
  std::vector<std::string> names;
  try {
    names = parse_ollama_models(r.body);
  } catch (const std::exception& e) {
    throw Failure(std::string("Modellliste unlesbar: ") + e.what());
  }
  // The tag is ignored: "llama3:8b" is looked up as "llama3" and also matches an installed
  // "llama3.1:8b". A name without a colon is used whole.
  std::string base = model.substr(0, model.find(':'));
  for (const std::string& n : names)
    if (n.find(base) != std::string::npos) {
      report("Offline KI bereit!", 100, true);
      return;
    }
  report("", 0, false, "Modell konnte nicht geladen werden.");
}

OllamaSetup::OllamaSetup(OllamaSetupConfig config)
    : state_(std::make_shared<State>(std::move(config))) {}

// Only asks the job to stop and doesn't wait for it. on_change may therefore still be called
// afterwards, and whatever it uses must live long enough.
OllamaSetup::~OllamaSetup() { state_->cancel.store(true); }

SetupProgress OllamaSetup::progress() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->record;
}

json OllamaSetup::start(const std::string& model) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Tested and set under one lock, so of two simultaneous calls only one starts a job. The lock
    // is released before report(), which takes it again.
    if (state_->job_active) return json{{"started", false}, {"reason", "already_running"}};
    state_->job_active = true;
  }
  // The job is under way from here on: a page polling right after this answer
  // already sees it running.
  state_->report("Prüfe Ollama-Installation...", 5);
  try {
    // The thread gets its own copies of the state pointer and the name, as the caller's reference
    // may be gone by the time it runs.
    std::thread([st = state_, model] { st->run(model); }).detach();
  } catch (const std::exception& e) {
    // If no thread can be created, this ends the job again. The answer still says started, and the
    // error is found in the progress record.
    state_->fail(std::string("Die Einrichtung konnte nicht starten: ") + e.what());
  }
  return json{{"started", true}};
}

bool OllamaSetup::wait_until_idle(int timeout_ms) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  // True at once when no job is active, false when the time runs out first. The predicate also
  // covers spurious wake-ups.
  return state_->idle_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [&] { return !state_->job_active; });
}

}  // namespace karvelt
