// The setup job against stand-ins: the Ollama stand-in (already up, or started by
// the "bin/ollama serve" of a fake archive) and the service stand-in serving that
// archive. Every record the job writes is collected, so the exact sequence of steps
// and percents is checked.
#include "local_ai/ollama_setup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "../ai/fake_server.h"
#include "common/base64.h"
#include "config/paths.h"
#include "platform/process.h"
#include "tar_writer.h"

namespace karvelt {
namespace {
namespace fs = std::filesystem;
using testing_support::FakeServer;
using testing_support::TarEntry;
using testing_support::write_tar;

using Step = std::pair<int, std::string>;  // percent, step text

// Gives the lowercase hex form in which the tests hand the expected archive checksum to the job:
// 32 digest bytes become 64 digits.
std::string sha256_hex(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) {
    static const char* d = "0123456789abcdef";
    // High nibble first, so the byte 0x3f becomes "3f".
    hex.push_back(d[out[i] >> 4]);
    hex.push_back(d[out[i] & 15]);
  }
  return hex;
}

// Leaving sin_port at zero makes bind pick an unused port, which getsockname then reads back. The
// socket is closed before returning so that the server started later can bind the same port; until
// then nothing answers there, which is what sends the job down the install path.
int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname reads this as the buffer size and overwrites it with the length used.
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

const std::string kPull = "Lade llama3.2:3b... ";

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID separates parallel runs and the test name separates tests within one process.
    // Clearing the folder first removes leftovers of an earlier run that had the same ID.
    dir_ = fs::temp_directory_path() /
           ("kv-setup-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "data");
  }
  // The server is stopped before the folder goes, because its PID is stored in there.
  void TearDown() override {
    // A server the fake archive started: stopped by the PID it wrote down.
    if (fs::exists(pidfile())) stop_process(std::stoi(read_file_bytes(pidfile())), 2000);
    fs::remove_all(dir_);
  }
  fs::path pidfile() const { return dir_ / "served.pid"; }

  // Leaves the archive URL and checksum for the test to fill in; tests that expect no download
  // keep them unset.
  OllamaSetupConfig config(const std::string& base_url) {
    OllamaSetupConfig c;
    c.base_url = base_url;
    c.ollama_host = base_url.substr(std::string("http://").size());
    c.install_dir = dir_ / "data" / "ollama";
    c.temp_root = dir_ / "tmp";
    c.after_pull_wait_ms = 0;
    c.serve_wait_ms = 10000;
    // The job goes on after start() has returned, so records can arrive while the test thread is
    // reading; hence the lock.
    c.on_change = [this](const SetupProgress& p) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(p);
    };
    return c;
  }
  // Returns a copy made under the lock and keeps only percent and text; the done and error fields
  // are checked on the final record instead.
  std::vector<Step> steps() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Step> out;
    for (const SetupProgress& p : seen_) out.emplace_back(p.percent, p.step);
    return out;
  }
  // Runs one job to its end; answers the final record.
  SetupProgress run(OllamaSetup& setup, const std::string& model = "llama3.2:3b") {
    {
      // The inner scope releases the lock before the job starts. The callback takes the same
      // mutex, so holding it across the wait would block the job until the wait timed out.
      std::lock_guard<std::mutex> lock(mu_);
      seen_.clear();
    }
    // Expects an idle setup object; a refused start would make this check fail.
    EXPECT_EQ(setup.start(model), json({{"started", true}}));
    EXPECT_TRUE(setup.wait_until_idle(60000));
    return setup.progress();
  }

  // A fake Ollama archive: bin/ollama starts the Ollama stand-in at OLLAMA_HOST
  // ("serve" only), or with `serve_script` whatever that says. `padding` bytes of
  // incompressible data make the download take several 1 MiB chunks.
  std::string make_archive(size_t padding, const std::string& serve_script = "",
                           std::vector<TarEntry> extra = {}) {
    std::string script = serve_script.empty()
                             ? "#!/bin/sh\n[ \"$1\" = serve ] || exit 2\necho $$ > '" +
                                   pidfile().string() + "'\nexec '" +
                                   (executable_dir() / "fake_ollama").string() +
                                   "' --port \"${OLLAMA_HOST##*:}\" --models ''\n"
                             : serve_script;
    // The script needs its executable mode, as the job runs it after unpacking.
    std::vector<TarEntry> entries = {
        {"bin/ollama", TarEntry::kFile, script, 0755},
        {"lib/ollama/blob", TarEntry::kFile, testing_support::incompressible(padding)}};
    entries.insert(entries.end(), extra.begin(), extra.end());
    // The file name is fixed, so a second call in the same test overwrites the first archive; copy
    // the file beforehand if both are needed.
    fs::path out = dir_ / "ollama-linux-amd64.tgz";
    write_tar(out, entries);
    return read_file_bytes(out);
  }
  bool tmp_empty() const { return fs::is_empty(dir_ / "tmp"); }

  fs::path dir_;
  // Guards seen_, which the job's callback fills and the test thread clears and copies.
  std::mutex mu_;
  std::vector<SetupProgress> seen_;
};

// No archive URL is configured here, so the job can only succeed by finding the running server and
// skipping the steps at 10, 42 and 50.
TEST_F(SetupTest, ServerAlreadyUpGoesFromFiveStraightToTheModel) {
  FakeServer ollama("fake_ollama", {"--models", ""});
  OllamaSetup setup(config(ollama.url));
  EXPECT_EQ(setup.progress(), SetupProgress{});
  SetupProgress last = run(setup);
  EXPECT_EQ(last, (SetupProgress{false, "Offline KI bereit!", 100, true, ""}));
  // The overall percent fits 55 + pull percent x 43 / 100, rounded down: 49 gives 55 + 21 = 76 and
  // 100 gives 98. The value 100 is kept for the final record.
  const std::vector<Step> want = {
      {5, "Prüfe Ollama-Installation..."},
      {55, "Lade KI-Modell llama3.2:3b..."},
      {57, "llama3.2:3b: pulling manifest"},
      {57, "llama3.2:3b: pulling dde5aa3fc5ff"},  // a total but nothing completed yet
      // Half of an odd total, rounded down twice.
      {76, kPull + "49% (962 MB / 1925 MB)"},
      {98, kPull + "100% (1925 MB / 1925 MB)"},
      // Status lines after the sizes repeat the size text.
      {98, kPull + "100% (1925 MB / 1925 MB)"},
      {98, kPull + "100% (1925 MB / 1925 MB)"},
      {98, kPull + "100% (1925 MB / 1925 MB)"},
      {100, "Offline KI bereit!"},
  };
  EXPECT_EQ(steps(), want);
  json pulls = ollama.requests_to("/api/pull");
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0]["json"], json({{"name", "llama3.2:3b"}, {"stream", true}}));
  EXPECT_TRUE(tmp_empty());
  // With a server already answering, the install folder is not even created.
  EXPECT_FALSE(fs::exists(dir_ / "data" / "ollama"));
}

// Runs the same archive once with a known length and once chunked. Without a length there is no
// percentage to compute, so the expected steps go from 10 straight to 42.
TEST_F(SetupTest, InstallsFromTheArchiveWithAndWithoutLength) {
  FakeServer files("fake_service");
  std::string archive = make_archive((2u << 20) + 300000);
  // These two bounds fix the number of download records at three: after 1 MiB, after 2 MiB and
  // after the remainder. Padding that compressed well would break that.
  ASSERT_GT(archive.size(), 2u << 20);
  ASSERT_LT(archive.size(), 3u << 20);
  files.script(json::array({
      json{{"path", "/sized.tgz"},
           {"body_file", (dir_ / "ollama-linux-amd64.tgz").string()},
           {"content_type", "application/gzip"}},
      json{{"path", "/unsized.tgz"},
           {"body_file", (dir_ / "ollama-linux-amd64.tgz").string()},
           {"chunked", true},
           {"content_type", "application/gzip"}},
  }));
  for (const char* which : {"/sized.tgz", "/unsized.tgz"}) {
    SCOPED_TRACE(which);
    // A fresh port for each round, with nothing listening on it, forces the job to install and
    // start a server itself.
    int port = free_port();
    OllamaSetupConfig c = config("http://127.0.0.1:" + std::to_string(port));
    c.archive_url = files.url + which;
    c.archive_sha256 = sha256_hex(archive);
    OllamaSetup setup(c);
    SetupProgress last = run(setup);
    EXPECT_EQ(last.step, "Offline KI bereit!") << last.error;
    // For example, 2400000 bytes would give 10 + 13 = 23 after 1 MiB, 10 + 26 = 36 after 2 MiB and
    // 40 at the end. The megabyte texts are rounded down, so the last two records both read "2 MB
    // / 2 MB" and differ only in percent.
    uint64_t total = archive.size();
    std::string tot = std::to_string(total / 1048576);
    std::vector<Step> want = {{5, "Prüfe Ollama-Installation..."},
                              {10, "Lade Ollama-Installer herunter..."}};
    if (std::string(which) == "/sized.tgz") {
      // 10 + done / size x 30 after every 1 MiB and after the rest.
      for (uint64_t done : {uint64_t{1} << 20, uint64_t{2} << 20, total})
        want.push_back(
            {static_cast<int>(10 + done * 30 / total),
             "Lade Ollama... " + std::to_string(done / 1048576) + " MB / " + tot + " MB"});
    }
    for (Step s : std::vector<Step>{{42, "Installiere Ollama..."},
                                    {50, "Starte Ollama-Dienst..."},
                                    {55, "Lade KI-Modell llama3.2:3b..."}})
      want.push_back(s);
    std::vector<Step> got = steps();
    // Must be an assertion that stops the test, because the next line builds an iterator range of
    // want.size() elements. Only this leading part is compared; the records of the pull follow it.
    ASSERT_GE(got.size(), want.size());
    EXPECT_EQ(std::vector<Step>(got.begin(), got.begin() + static_cast<long>(want.size())), want);
    EXPECT_EQ(got.back(), Step(100, "Offline KI bereit!"));
    EXPECT_TRUE(fs::exists(installed_ollama_executable(c.install_dir)));
    EXPECT_TRUE(tmp_empty()) << "the private download folder is gone";
    // The server the job started is the one that answered the pull.
    ASSERT_TRUE(fs::exists(pidfile()));
    // Stopping the server and deleting the file lets the next round prove that it started a server
    // of its own, and leaves nothing for TearDown to stop.
    stop_process(std::stoi(read_file_bytes(pidfile())), 2000);
    fs::remove(pidfile());
  }
}

// Each case must end in the same cleared failure record, with nothing installed, nothing run and
// no temporary files left, whichever stage rejected the archive.
TEST_F(SetupTest, NothingUnpackedOrRunWhenTheArchiveIsNotTheOneExpected) {
  FakeServer files("fake_service");
  std::string archive_ok = make_archive(1000);
  // The copy keeps the good archive, since the next make_archive call writes the bad one under the
  // original name.
  fs::copy_file(dir_ / "ollama-linux-amd64.tgz", dir_ / "ok.tgz");
  std::string archive_bad = make_archive(1000, "", {{"../escape", TarEntry::kFile, "x"}});
  struct Case {
    const char* name;
    std::string path;
    std::string sha;
    std::string error_part;
    // Whether a request for the archive is expected. An absent or malformed checksum is refused
    // before any download, so those cases expect zero requests, whereas a mismatch can only show
    // after fetching.
    bool fetched;
  };
  const std::vector<Case> cases = {
      {"checksum mismatch", "/ok.tgz", sha256_hex("something else"),
       "Prüfsumme des Ollama-Downloads stimmt nicht", true},
      {"no checksum set", "/ok.tgz", "", "Keine Prüfsumme", false},
      {"checksum not hex", "/ok.tgz", "abc", "keine SHA-256", false},
      {"escaping entry", "/bad.tgz", sha256_hex(archive_bad), "Eintrag mit \"..\": ../escape",
       true},
      {"download fails", "/gone.tgz", sha256_hex(archive_ok), "HTTP 404", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The request log has to start empty for each case: the first one fetches /ok.tgz, and the
    // next two expect no request for that same path.
    files.reset();
    files.script(json::array({
        json{{"path", "/ok.tgz"}, {"body_file", (dir_ / "ok.tgz").string()}},
        json{{"path", "/bad.tgz"}, {"body_file", (dir_ / "ollama-linux-amd64.tgz").string()}},
        json{{"path", "/gone.tgz"}, {"status", 404}, {"body", "not here"}},
    }));
    OllamaSetupConfig c = config("http://127.0.0.1:" + std::to_string(free_port()));
    c.archive_url = files.url + k.path;
    c.archive_sha256 = k.sha;
    OllamaSetup setup(c);
    SetupProgress last = run(setup);
    EXPECT_FALSE(last.running);
    EXPECT_FALSE(last.done);
    // A failure resets step and percent, so only the error text tells what went wrong.
    EXPECT_EQ(last.step, "");
    EXPECT_EQ(last.percent, 0);
    EXPECT_NE(last.error.find(k.error_part), std::string::npos) << last.error;
    EXPECT_EQ(files.requests_to(k.path).size(), k.fetched ? 1u : 0u);
    EXPECT_FALSE(fs::exists(c.install_dir));
    // Stricter than the check before it: an entry named ../escape, unpacked from inside the
    // install folder, would land beside it in data.
    EXPECT_TRUE(fs::is_empty(dir_ / "data"));
    EXPECT_FALSE(fs::exists(pidfile())) << "nothing ran";
    EXPECT_TRUE(tmp_empty());
  }
}

// The fake server writes its PID and becomes a plain sleep, so it stays alive without ever opening
// the port. That separates a server that is silent from one that has exited.
TEST_F(SetupTest, ServeThatNeverAnswersFailsAfterTheWaitAndIsStopped) {
  FakeServer files("fake_service");
  std::string archive =
      make_archive(10, "#!/bin/sh\necho $$ > '" + pidfile().string() + "'\nexec sleep 60\n");
  files.script(json::array(
      {json{{"path", "/a.tgz"}, {"body_file", (dir_ / "ollama-linux-amd64.tgz").string()}}}));
  OllamaSetupConfig c = config("http://127.0.0.1:" + std::to_string(free_port()));
  c.archive_url = files.url + "/a.tgz";
  c.archive_sha256 = sha256_hex(archive);
  // Shortened from the fixture's 10 seconds, but still long enough to measure that the job waits
  // the full time before it gives up.
  c.serve_wait_ms = 1500;
  OllamaSetup setup(c);
  auto t0 = std::chrono::steady_clock::now();
  SetupProgress last = run(setup);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_NE(last.error.find("Ollama-Dienst antwortet nicht"), std::string::npos) << last.error;
  std::vector<Step> got = steps();
  ASSERT_GE(got.size(), 2u);
  // The last record is the failure itself, so the one before it shows where the job stopped: at
  // starting the service, before any pull.
  EXPECT_EQ(got[got.size() - 2], Step(50, "Starte Ollama-Dienst..."));
  ASSERT_TRUE(fs::exists(pidfile()));
  pid_t pid = std::stoi(read_file_bytes(pidfile()));
  EXPECT_FALSE(child_running(pid)) << "the silent server was stopped";
}

// Feeds the job different pull streams and compares each published record. The stream alone does
// not decide the outcome: what counts is whether a suitable model is installed afterwards. A
// failed pull of llama3.2:1b therefore still ends as ready when llama3.2:3b, with the same name
// before the colon, is present.
TEST_F(SetupTest, PullStreamsTable) {
  FakeServer ollama("fake_ollama", {"--models", ""});
  const std::string m = "llama3.2:3b";
  struct Case {
    const char* name;
    json rule;  // the /api/pull answer
    // Models the server lists before the pull; a rule with "install" set is how a row lets the
    // requested model arrive during it.
    json installed;
    std::string model;
    std::vector<Step> pull_steps;  // between step 55 and the final record
    SetupProgress last;
  };
  const SetupProgress ready{false, "Offline KI bereit!", 100, true, ""};
  const SetupProgress missing{false, "", 0, false, "Modell konnte nicht geladen werden."};
  // In the percent row the total only grows and a completed value of zero is ignored. 333 is
  // measured against 1000, not 400, giving 33 and 55 + 14 = 69; the zero repeats that record. 999
  // of 2000 is 49.95 and rounds down to 49, and 5000 of 2000 is capped at 100. The sizes read 0 MB
  // because these byte counts are below one MiB. The invalid byte travels as base64, since a JSON
  // rule cannot carry it as text.
  const std::vector<Case> cases = {
      {"status only, model arrives",
       {{"lines", {json{{"status", "pulling manifest"}}, json{{"status", "success"}}}},
        {"install", true}},
       json::array(),
       m,
       {{57, m + ": pulling manifest"}, {57, m + ": success"}},
       ready},
      {"status only, nothing arrives",
       {{"lines", {json{{"status", "pulling manifest"}}}}},
       json::array(),
       m,
       {{57, m + ": pulling manifest"}},
       missing},
      {"exact percents: largest total, last non-zero completed",
       {{"lines",
         {json{{"total", 1000}, {"completed", 1}}, json{{"total", 400}, {"completed", 333}},
          json{{"completed", 0}, {"status", "x"}}, json{{"total", 2000}, {"completed", 999}},
          json{{"completed", 1999}}, json{{"completed", 2000}}, json{{"completed", 5000}}}},
        {"install", true}},
       json::array(),
       m,
       {{55, kPull + "0% (0 MB / 0 MB)"},
        {69, kPull + "33% (0 MB / 0 MB)"},
        {69, kPull + "33% (0 MB / 0 MB)"},
        {76, kPull + "49% (0 MB / 0 MB)"},
        {97, kPull + "99% (0 MB / 0 MB)"},
        {98, kPull + "100% (0 MB / 0 MB)"},
        {98, kPull + "100% (0 MB / 0 MB)"}},  // more completed than total: at most 100 %
       ready},
      {"garbage, blanks, non-objects and wrong types are skipped",
       {{"chunks",
         {"not json\n", "\n", "  \n", "[1,2]\n", "42\n", "{\"status\": 5, \"total\": \"9\"}\n",
          "{\"status\":\"ok\"}"}},
        {"chunked", true},
        {"install", true}},
       json::array(),
       m,
       {{57, m + ": ok"}},
       ready},
      {"invalid UTF-8 is replaced, not dropped",
       {{"chunks_base64",
         {base64_encode("{\"status\":\"a\xff"
                        "b\"}\n")}},
        {"chunked", true}},
       json::array({"llama3.2:3b"}),
       m,
       {{57, m + ": a\xEF\xBF\xBD"
                 "b"}},
       ready},
      {"error-only body, no model of that base name",
       {{"status", 500}, {"body", json{{"error", "pull model manifest: file does not exist"}}}},
       json::array({"mistral:7b"}),
       "llama3.2:1b",
       {},
       missing},
      {"error-only body, a model of the same base name installed",
       {{"status", 500}, {"body", json{{"error", "pull model manifest: file does not exist"}}}},
       json::array({"llama3.2:3b"}),
       "llama3.2:1b",
       {},
       ready},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ollama.reset();
    ollama.set_models(c.installed);
    // A copy, because the table is const and the method and path still have to be added.
    json rule = c.rule;
    rule["method"] = "POST";
    rule["path"] = "/api/pull";
    ollama.script(json::array({rule}));
    OllamaSetup setup(config(ollama.url));
    SetupProgress last = run(setup, c.model);
    EXPECT_EQ(last, c.last) << last.error;
    std::vector<Step> want = {{5, "Prüfe Ollama-Installation..."},
                              {55, "Lade KI-Modell " + c.model + "..."}};
    want.insert(want.end(), c.pull_steps.begin(), c.pull_steps.end());
    // The final record closes the list in both outcomes: 100 with the ready text, or 0 with an
    // empty step after a failure.
    want.emplace_back(c.last.percent, c.last.step);
    EXPECT_EQ(steps(), want);
  }
}

// The limit has to apply while a line is still being collected, not only once it is complete.
TEST_F(SetupTest, PullLineOverOneMebibyteFailsTheJob) {
  FakeServer ollama("fake_ollama", {"--models", ""});
  fs::path blob = dir_ / "blob";
  // The text has no newline at all, so a reader waiting for the end of the line would buffer the
  // entire body.
  write_file_atomic(blob, "{\"status\":\"" + std::string((1u << 20) + 10, 'x'));
  ollama.script(json::array({json{{"method", "POST"},
                                  {"path", "/api/pull"},
                                  {"body_file", blob.string()},
                                  {"chunked", true}}}));
  OllamaSetup setup(config(ollama.url));
  SetupProgress last = run(setup);
  EXPECT_FALSE(last.running);
  EXPECT_EQ(last.percent, 0);
  EXPECT_NE(last.error.find("länger als 1 MiB"), std::string::npos) << last.error;
}

TEST_F(SetupTest, OneJobAtATimeAndANewJobAfterAFailure) {
  FakeServer ollama("fake_ollama", {"--models", ""});
  // A slow pull holds the first job; nothing gets installed, so it fails.
  ollama.script(json::array({json{{"method", "POST"},
                                  {"path", "/api/pull"},
                                  {"times", 1},
                                  {"lines", {json{{"status", "a"}}, json{{"status", "b"}}}},
                                  {"chunked", true},
                                  {"chunk_delay_ms", 400}}}));
  OllamaSetup setup(config(ollama.url));
  EXPECT_EQ(setup.start("llama3.2:3b"), json({{"started", true}}));
  // Running from the moment the call answered.
  EXPECT_TRUE(setup.progress().running);
  EXPECT_EQ(setup.start("llama3.2:3b"), json({{"started", false}, {"reason", "already_running"}}));
  // The refusal does not depend on the model: another name is turned down just like the same one.
  EXPECT_EQ(setup.start("other"), json({{"started", false}, {"reason", "already_running"}}));
  ASSERT_TRUE(setup.wait_until_idle(20000));
  EXPECT_EQ(setup.progress().error, "Modell konnte nicht geladen werden.");
  // The failed job's record stays until the next job replaces it.
  EXPECT_EQ(setup.progress().error, "Modell konnte nicht geladen werden.");
  SetupProgress last = run(setup);  // the stand-in's own pull installs the model
  EXPECT_TRUE(last.done);
  // One pull for each job that ran; the two refused starts sent nothing.
  EXPECT_EQ(ollama.requests_to("/api/pull").size(), 2u);
}

// A bad name does not make start() refuse, since run() still expects "started". The job itself
// fails, and does so before it contacts the server, as the empty request log shows. The rows cover
// an empty name, an overlong one, a newline, a space and two control characters.
TEST_F(SetupTest, BadModelNamesFailIntoTheRecord) {
  FakeServer ollama("fake_ollama", {"--models", "llama3.2:3b"});
  OllamaSetup setup(config(ollama.url));
  for (const std::string& name :
       {std::string(""), std::string(10000, 'a'), std::string("llama3\n"), std::string("llama3 2"),
        std::string("a\x01"
                    "b"),
        std::string("a\x7f")}) {
    SetupProgress last = run(setup, name);
    EXPECT_FALSE(last.running);
    EXPECT_EQ(last.percent, 0);
    EXPECT_EQ(last.error.rfind("Ungültiger Modellname", 0), 0u) << last.error;
    EXPECT_LT(last.error.size(), 200u) << "the name is not echoed";
  }
  EXPECT_EQ(ollama.requests().size(), 0u) << "nothing was asked of the server";
  // An empty result means the name is accepted. 256 characters still pass, as do slashes, colons
  // and letters outside ASCII.
  EXPECT_EQ(check_model_name(std::string(256, 'a')), "");
  EXPECT_EQ(check_model_name("library/llama3.2:3b-instruct-q4_K_M"), "");
  EXPECT_EQ(check_model_name("hf.co/user/Modell-äöü:latest"), "");
}

// With neither a server nor an archive URL the job still publishes steps 5 and 10 before failing,
// and the error names the setting that has to be supplied.
TEST_F(SetupTest, UnreachableServerAndNoArchiveSetting) {
  OllamaSetupConfig c = config("http://127.0.0.1:" + std::to_string(free_port()));
  OllamaSetup setup(c);
  SetupProgress last = run(setup);
  EXPECT_NE(last.error.find("KARVELT_OLLAMA_URL"), std::string::npos) << last.error;
  EXPECT_EQ(steps().front(), Step(5, "Prüfe Ollama-Installation..."));
  EXPECT_EQ(steps()[1], Step(10, "Lade Ollama-Installer herunter..."));
}

// Comparing the dumped text pins the order of the keys as well as their names and default values.
TEST(SetupProgressRecord, JsonShape) {
  EXPECT_EQ(SetupProgress{}.to_json().dump(),
            R"({"running":false,"step":"","percent":0,"done":false,"error":""})");
}

}  // namespace
}  // namespace karvelt
