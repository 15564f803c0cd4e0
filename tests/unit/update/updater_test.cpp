/*
 * Checks the update path from version comparison to the start of the new program. A fake HTTP
 * server in the fixtures plays the update service: the check turns a manifest, a bad status or a
 * broken body into a JSON answer, and the job downloads a ZIP and its signature, verifies, unpacks
 * and spawns it. Hooks record progress, the spawned command line and the hand-over, and the
 * captured log gives the reason for a failure. Failing jobs must end with progress -1 and start
 * nothing; key parsing is tested on its own at the end.
 */
#include "update/updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "../ai/fake_server.h"
#include "common/base64.h"
#include "platform/process.h"
#include "update_support.h"

namespace karvelt {
namespace {
namespace fs = std::filesystem;
using testing_support::FakeServer;
using testing_support::Signer;
using testing_support::TempDir;
using testing_support::ZipEntry;

// ---------------------------------------------------------------- versions

TEST(UpdateVersion, TableAgainstTheProgramsVersion) {
  // Parts compare as numbers, so 1.0.9 is older than 1.0.56 although 9 sorts after 5 as text. With
  // equal leading parts the longer version wins, even 1.0.56.0. Signs, spaces, underscores,
  // suffixes, empty parts and non-ASCII digits make the whole text unusable instead of being
  // skipped.
  struct Case {
    std::string manifest;
    bool newer;
  } cases[] = {
      {"1.0.57", true},       {"1.1", true},
      {"1.0.56.1", true},     {"1.0.56", false},
      {"1.0.9", false},       {"0.9.99", false},
      {"1.0.57-beta", false}, {"", false},
      {"1..2", false},        {" 1.0.57", false},
      {"+1.0.57", false},     {"1_0.57", false},
      {"1.0.57 ", false},     {"1.0.\xD9\xA5\xD9\xA7", false},  // Arabic-Indic digits
      {"01.00.057", true},    {"1.0.56.0", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(version_is_newer(c.manifest, "1.0.56"), c.newer) << '"' << c.manifest << '"';
  // Unusable text becomes 0.0.0, which is what keeps a malformed manifest from counting as newer
  // than 1.0.56.
  EXPECT_EQ(parse_version("1.0.57-beta"), (std::vector<std::string>{"0", "0", "0"}));
  // Parts of any length compare as numbers, without overflow.
  EXPECT_TRUE(
      version_is_newer("1.0.123456789012345678901234567890", "1.0.99999999999999999999999999999"));
  // The same pair swapped. As text the row of nines would win, but it has fewer digits and is the
  // smaller number.
  EXPECT_FALSE(
      version_is_newer("1.0.99999999999999999999999999999", "1.0.123456789012345678901234567890"));
  EXPECT_EQ(
      compare_versions(parse_version("1.0.0000000000000000000000000056"), parse_version("1.0.56")),
      0);
}

// ---------------------------------------------------------------- the check

class UpdateCheck : public ::testing::Test {
 protected:
  // Lists the keys in the object's own order. The expected lists are not alphabetical, so
  // comparing with them fixes the order of the fields as well as their names.
  static json keys(const json& o) {
    json k = json::array();
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
  }
  json check() {
    ::testing::internal::CaptureStdout();
    json r = check_for_updates(fake_.url, "1.0.56");
    log_ = ::testing::internal::GetCapturedStdout();
    return r;
  }
  FakeServer fake_{"fake_service"};
  std::string log_;
};

TEST_F(UpdateCheck, CompleteAndSparseManifests) {
  // The first rule answers once; the second check then falls through to the empty object.
  fake_.script(json::array({{{"path", "/updates/latest.json"},
                             {"times", 1},
                             {"body",
                              {{"version", "1.0.57"},
                               {"notes", "Neu!"},
                               {"download_url", "https://x/k.zip"},
                               {"page_url", "https://x/r"},
                               {"extra", 1}}}},
                            {{"path", "/updates/latest.json"}, {"body", json::object()}}}));
  json full = check();
  // The manifest's extra field is absent here: unknown fields are not passed on.
  EXPECT_EQ(keys(full), json({"success", "update_available", "latest_version", "current_version",
                              "notes", "changelog", "url", "is_direct_file", "download_url"}));
  EXPECT_EQ(full["success"], true);
  EXPECT_EQ(full["update_available"], true);
  EXPECT_EQ(full["latest_version"], "1.0.57");
  EXPECT_EQ(full["current_version"], "1.0.56");
  EXPECT_EQ(full["notes"], "Neu!");
  EXPECT_EQ(full["changelog"], "Neu!");
  EXPECT_EQ(full["url"], "https://x/r");
  EXPECT_EQ(full["is_direct_file"], true);
  EXPECT_EQ(full["download_url"], "https://x/k.zip");

  // Without a version the latest one is reported as 0.0.0, so there is no update, and both links
  // fall back to the service's own address.
  json sparse = check();
  EXPECT_EQ(sparse["update_available"], false);
  EXPECT_EQ(sparse["latest_version"], "0.0.0");
  EXPECT_EQ(sparse["notes"], "Keine Patch-Notes verfügbar.");
  EXPECT_EQ(sparse["changelog"], "Keine Patch-Notes verfügbar.");
  EXPECT_EQ(sparse["url"], fake_.url + "/#download");
  EXPECT_EQ(sparse["download_url"], fake_.url + "/#download");

  json req = fake_.requests_to("/updates/latest.json")[0];
  EXPECT_EQ(req["headers"]["user-agent"], "Karvelt-App-Client");
}

TEST_F(UpdateCheck, OtherStatusesAnswerTheServerShape) {
  for (int status : {404, 500}) {
    fake_.reset();
    // The body is valid JSON that would pass with status 200, so the failure comes from the status
    // alone.
    fake_.script(
        json::array({{{"path", "/updates/latest.json"}, {"status", status}, {"body", "{}"}}}));
    json r = check();
    EXPECT_EQ(keys(r), json({"success", "error", "notes", "url"}));
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["error"], "Server Fehler: " + std::to_string(status));
    EXPECT_EQ(r["notes"], "Konnte Daten nicht laden. Code: " + std::to_string(status));
    EXPECT_EQ(r["url"], fake_.url + "/#download");
  }
}

TEST_F(UpdateCheck, BadBodiesAndNoServiceAnswerTheConnectionShape) {
  // In order: text that is not JSON, JSON that is not an object, a version given as a number, and
  // 2 MiB of generated bytes.
  const json bodies[] = {
      {{"body", "kein json"}, {"content_type", "text/plain"}},
      {{"body", json::array({1, 2})}},
      {{"body", {{"version", 1.1}}}},
      {{"generate_bytes", 2u << 20}},  // over the 1 MiB limit
  };
  for (const json& b : bodies) {
    fake_.reset();
    json rule = b;
    rule["path"] = "/updates/latest.json";
    fake_.script(json::array({rule}));
    json r = check();
    // The same four fields as for a bad status; the notes and the log line tell the two cases
    // apart.
    EXPECT_EQ(keys(r), json({"success", "error", "notes", "url"})) << b.dump().substr(0, 80);
    EXPECT_EQ(r["success"], false);
    EXPECT_FALSE(r["error"].get<std::string>().empty());
    EXPECT_EQ(r["notes"], "Verbindungsfehler (Check Internet/DNS).");
    EXPECT_NE(log_.find("[UPDATE] Verbindungsfehler: "), std::string::npos)
        << b.dump().substr(0, 80);
  }
  ::testing::internal::CaptureStdout();
  // Counts on nothing listening on port 9 of the local machine. It captures its own output because
  // check() asks the fake server.
  json closed = check_for_updates("http://127.0.0.1:9", "1.0.56");
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(closed["success"], false);
  EXPECT_EQ(closed["notes"], "Verbindungsfehler (Check Internet/DNS).");
  EXPECT_EQ(closed["url"], "http://127.0.0.1:9/#download");
  EXPECT_NE(log.find("[UPDATE] Verbindungsfehler: "), std::string::npos);
}

// ---------------------------------------------------------------- the job

class UpdateJob : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept apart from the ZIPs the tests build in dir_, so whatever appears in tmp_ comes from a
    // job.
    tmp_ = dir_.path() / "tmp";
    fs::create_directories(tmp_);
    record_ = dir_.path() / "record.txt";
  }

  // Serves `zip` (built from `entries`) and its signature; answers the ZIP's bytes.
  std::string serve(const std::vector<ZipEntry>& entries, json zip_rule = json::object(),
                    const std::string* sig_override = nullptr) {
    fs::path zip = dir_.path() / ("bundle" + std::to_string(n_++) + ".zip");
    testing_support::write_zip(zip, entries);
    std::string bytes = read_file_bytes(zip);
    // The caller's rule may bring extra server behaviour such as chunked or cut_after_bytes; path
    // and file are set here.
    zip_rule["path"] = "/dl/k.zip";
    zip_rule["body_file"] = zip.string();
    std::string sig = sig_override ? *sig_override : signer_.sign(bytes);
    fake_.script(json::array({zip_rule,
                              {{"path", "/dl/k.zip.sig"},
                               {"body_base64", base64_encode(sig)},
                               {"content_type", "application/octet-stream"}}}));
    return bytes;
  }

  UpdateJobConfig config() {
    UpdateJobConfig c;
    c.download_url = fake_.url + "/dl/k.zip";
    // Belongs to signer_, so what serve() signs is accepted unless a test swaps the key.
    c.raw_key = parse_update_key(signer_.public_hex());
    c.temp_dir = tmp_;
    c.running_executable = "/opt/karvelt/karvelt";
    c.hand_off_delay_ms = 10;
    return c;
  }

  UpdateJobHooks hooks() {
    UpdateJobHooks h;
    h.progress = [this](int p) {
      std::lock_guard<std::mutex> lock(mu_);
      progress_.push_back(p);
    };
    h.hand_off = [this] { handed_off_ = true; };
    // Starts the process for real, so the recorder script runs; a failed start is answered with -1
    // and the error text.
    h.spawn = [this](const std::vector<std::string>& argv, std::string* error) {
      spawned_ = argv;
      SpawnResult r = spawn_detached(SpawnOptions{argv, {}});
      *error = r.error;
      return r.ok() ? r.pid : pid_t(-1);
    };
    return h;
  }

  bool run(const UpdateJobConfig& c) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    bool ok = run_update_job(c, hooks());
    log_ = ::testing::internal::GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
    return ok;
  }

  // The job failed the way the page learns it: -1 last, nothing started.
  void expect_failed(bool ok, const std::string& what, const std::string& reason) {
    EXPECT_FALSE(ok) << what;
    EXPECT_NE(log_.find(reason), std::string::npos) << what << ": " << log_;
    ASSERT_FALSE(progress_.empty()) << what;
    EXPECT_EQ(progress_.back(), -1) << what;
    EXPECT_TRUE(spawned_.empty()) << what;
    EXPECT_FALSE(handed_off_) << what;
    EXPECT_NE(log_.find("[UPDATE] Fehler beim Download: "), std::string::npos) << what;
    EXPECT_FALSE(err_.empty()) << what;
    // Lets one test call this repeatedly. spawned_ and handed_off_ are not reset, so no job may
    // have succeeded earlier in the same test.
    progress_.clear();
  }

  // Lists files as well as folders, so a count of 1 also rules out stray items beside the job's
  // folder.
  std::vector<fs::path> private_dirs() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path());
    return out;
  }

  TempDir dir_;
  fs::path tmp_, record_;
  Signer signer_;
  FakeServer fake_{"fake_service"};
  std::mutex mu_;
  std::vector<int> progress_;
  std::vector<std::string> spawned_;
  std::atomic<bool> handed_off_{false};  // set on the job's thread
  std::string log_, err_;
  int n_ = 0;
};

TEST_F(UpdateJob, SignedBundleWithLengthHandsOverToInstallationMode) {
  // 2 MiB that do not compress keep the download large enough for many progress steps.
  serve(testing_support::recorder_bundle(record_, 2u << 20));
  ASSERT_TRUE(run(config())) << log_ << err_;
  ASSERT_GE(progress_.size(), 10u);
  for (size_t i = 1; i < progress_.size(); ++i) EXPECT_LT(progress_[i - 1], progress_[i]);
  EXPECT_EQ(progress_.back(), 100);
  EXPECT_EQ(std::count(progress_.begin(), progress_.end(), 100), 1);
  EXPECT_TRUE(handed_off_);
  // The new program runs from the job's private folder with the command line of
  // installation mode.
  std::vector<fs::path> dirs = private_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0].filename().string().rfind("karvelt-update-", 0), 0u);
  EXPECT_EQ(fs::status(dirs[0]).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(spawned_, (std::vector<std::string>{(dirs[0] / "bundle/karvelt").string(), "--install",
                                                "/opt/karvelt/karvelt"}));
  // The ZIP stores karvelt with mode 0644, so the execute bits come from the job, not from the
  // archive.
  EXPECT_EQ(fs::status(dirs[0] / "bundle/karvelt").permissions() & fs::perms::all,
            static_cast<fs::perms>(0755));
  for (int i = 0; i < 200 && !fs::exists(record_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The shell creates the record when it opens the redirection, before anything is written, so its
  // existence alone doesn't mean the arguments are in it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_file_bytes(record_), "--install\n/opt/karvelt/karvelt\n");
  json req = fake_.requests_to("/dl/k.zip")[0];
  EXPECT_EQ(req["headers"]["user-agent"], "Karvelt-App-Client");
}

TEST_F(UpdateJob, WithoutLengthOnlyTheEndIsReported) {
  // Chunked transfer carries no Content-Length, so there is no total from which to work out a
  // percentage.
  serve(testing_support::recorder_bundle(record_, 512u << 10), {{"chunked", true}});
  ASSERT_TRUE(run(config())) << log_ << err_;
  EXPECT_EQ(progress_, std::vector<int>{100});
}

TEST_F(UpdateJob, DownloadFailuresStartNothing) {
  fake_.script(json::array({{{"path", "/dl/k.zip"}, {"status", 404}, {"body", "{}"}}}));
  expect_failed(run(config()), "404", "HTTP 404");

  fake_.reset();
  // Cuts the body at 200,000 bytes although the filler alone has 524,288.
  serve(testing_support::recorder_bundle(record_, 512u << 10), {{"cut_after_bytes", 200000}});
  expect_failed(run(config()), "truncated", "Fehler beim Download");
  // The partial file stays in the private folder.
  std::vector<fs::path> dirs = private_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(fs::exists(dirs[0] / "update.zip.part"));
}

TEST_F(UpdateJob, SignatureFailuresStartNothing) {
  auto bundle = testing_support::recorder_bundle(record_);
  {
    serve(bundle);
    fake_.reset();  // the ZIP again, but no .sig
    fs::path zip = dir_.path() / "nosig.zip";
    testing_support::write_zip(zip, bundle);
    fake_.script(json::array({{{"path", "/dl/k.zip"}, {"body_file", zip.string()}}}));
    expect_failed(run(config()), "no .sig", "Signatur nicht ladbar: HTTP 404");
  }
  {
    fake_.reset();
    serve(bundle);
    // The signature itself is correct, but it is checked with a key that did not make it.
    Signer other;
    UpdateJobConfig c = config();
    c.raw_key = parse_update_key(other.public_hex());
    expect_failed(run(c), "wrong key", "Signatur ungültig");
  }
  {
    fake_.reset();
    fs::path zip = dir_.path() / "flip.zip";
    testing_support::write_zip(zip, bundle);
    std::string bytes = read_file_bytes(zip);
    std::string sig = signer_.sign(bytes);
    // Changed only after signing, and by a single bit, so the length gives nothing away.
    bytes[bytes.size() / 2] ^= 1;
    write_file_atomic(zip, bytes);
    fake_.script(json::array({{{"path", "/dl/k.zip"}, {"body_file", zip.string()}},
                              {{"path", "/dl/k.zip.sig"}, {"body_base64", base64_encode(sig)}}}));
    expect_failed(run(config()), "flipped ZIP byte", "Signatur ungültig");
  }
  {
    fake_.reset();
    fs::path zip = dir_.path() / "plain.zip";
    testing_support::write_zip(zip, bundle);
    std::string sig = signer_.sign(read_file_bytes(zip));
    std::string flipped = sig;
    // Still 64 bytes, so it passes the format check and fails in verification; with 63 bytes the
    // format is already refused.
    flipped[10] ^= 0x40;
    std::string short_sig = sig.substr(0, 63);
    for (const std::string* s : {&flipped, &short_sig}) {
      fake_.reset();
      serve(bundle, json::object(), s);
      expect_failed(
          run(config()), s == &flipped ? "flipped signature byte" : "63-byte signature",
          s == &flipped ? "Signatur ungültig" : "Signatur ist weder 64 Bytes noch Base64");
    }
  }
  {
    fake_.reset();
    serve(bundle);
    UpdateJobConfig c = config();
    c.raw_key = parse_update_key("");
    int before = static_cast<int>(fake_.requests_to("/dl/k.zip").size());
    expect_failed(run(c), "no key", "kein gültiger Update-Schlüssel");
    // Requests are counted before and after, which shows that the key is checked ahead of the
    // download.
    EXPECT_EQ(static_cast<int>(fake_.requests_to("/dl/k.zip").size()),
              before);  // nothing downloaded
  }
}

TEST_F(UpdateJob, Base64SignatureWithLineBreaksIsAccepted) {
  fs::path zip = dir_.path() / "b64.zip";
  testing_support::write_zip(zip, testing_support::recorder_bundle(record_));
  std::string b64 = base64_encode(signer_.sign(read_file_bytes(zip)));
  // 64 bytes make 88 Base64 characters, here split into lines of 64 and 24 with different line
  // ends.
  std::string text = b64.substr(0, 64) + "\n" + b64.substr(64) + "\r\n";
  fake_.script(
      json::array({{{"path", "/dl/k.zip"}, {"body_file", zip.string()}},
                   {{"path", "/dl/k.zip.sig"}, {"body", text}, {"content_type", "text/plain"}}}));
  EXPECT_TRUE(run(config())) << log_ << err_;
  EXPECT_TRUE(handed_off_);
}

TEST_F(UpdateJob, UnsafeOrIncompleteBundlesFail) {
  using K = ZipEntry::Kind;
  // The first cases add one forbidden entry to a complete bundle, the later ones leave out a
  // required item or exceed a limit, so each run has a single cause of failure.
  auto base = testing_support::recorder_bundle(record_);
  struct Case {
    std::string what;
    std::vector<ZipEntry> entries;
    std::string reason;
    UnpackLimits limits = {};
  };
  std::vector<Case> cases;
  cases.push_back({"../", base, "unzulässiger Pfad im ZIP: web_creator/../../../x"});
  // The three steps up lead from web_creator to bundle, the private folder and tmp_, so x would
  // land there and break the name check below.
  cases.back().entries.push_back({"web_creator/../../../x", "out"});
  cases.push_back({"absolute", base, "unzulässiger Pfad im ZIP: /tmp"});
  cases.back().entries.push_back({"/tmp/kv-upd-absolute-x", "out"});
  cases.push_back({"link", base, "symbolischer Link im ZIP"});
  cases.back().entries.push_back({"web_creator/link", "/etc/passwd", K::kLink, 0777});
  cases.push_back({"no karvelt", {{"web_creator/index.html", "x"}}, "ohne Programmdatei karvelt"});
  cases.push_back({"karvelt a folder",
                   {{"karvelt/", "", K::kDir, 0755}, {"web_creator/index.html", "x"}},
                   "ohne Programmdatei karvelt"});
  cases.push_back({"no web_creator", {base[0]}, "ohne Ordner web_creator"});
  // The limits are checked with small ones here; the defaults are 20,000 entries
  // and 4 GiB.
  EXPECT_EQ(UnpackLimits{}.max_entries, 20000u);
  EXPECT_EQ(UnpackLimits{}.max_total_bytes, 4ull << 30);
  std::vector<ZipEntry> many = base;
  // 60 files on top of the 3 entries of base give the 63 in the message, over the limit of 50.
  for (int i = 0; i < 60; ++i) many.push_back({"assets/f" + std::to_string(i), ""});
  cases.push_back({"too many entries", many, "zu viele Einträge (63)", {50, 4ull << 30}});
  std::vector<ZipEntry> big = base;
  // 5000 bytes against a limit of 4000; since they compress well, it is the unpacked size that
  // counts.
  big.push_back({"assets/big.bin", std::string(5000, 'x')});
  cases.push_back({"too many bytes", big, "ZIP ist entpackt zu groß", {20000, 4000}});
  for (const Case& c : cases) {
    fake_.reset();
    serve(c.entries);
    UpdateJobConfig cfg = config();
    cfg.limits = c.limits;
    expect_failed(run(cfg), c.what, c.reason);
    // Nothing lands outside the job's private folder.
    for (const auto& e : fs::directory_iterator(tmp_))
      EXPECT_EQ(e.path().filename().string().rfind("karvelt-update-", 0), 0u)
          << c.what << ": " << e.path();
    EXPECT_FALSE(fs::exists("/tmp/kv-upd-absolute-x")) << c.what;
    EXPECT_FALSE(fs::exists(dir_.path() / "x")) << c.what;
  }
  // Each job removed the folder of the one before.
  EXPECT_EQ(private_dirs().size(), 1u);
}

TEST_F(UpdateJob, ASecondCallDuringADownloadStartsNothing) {
  // The delay per chunk keeps the first download running while start() is called again 100 ms
  // later.
  serve(testing_support::recorder_bundle(record_, 512u << 10), {{"chunk_delay_ms", 60}});
  UpdateJobConfig c = config();
  Updater updater(c, hooks());
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(updater.start(c.download_url));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(updater.start(c.download_url));
  // The job works on a thread of its own after start() has returned, so its end is polled for, up
  // to 500 x 10 ms = 5 s.
  for (int i = 0; i < 500 && !handed_off_; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(handed_off_);
  EXPECT_NE(log.find("[UPDATE] Download läuft bereits."), std::string::npos);
  // One request shows that the refused call did not reach the server.
  EXPECT_EQ(fake_.requests_to("/dl/k.zip").size(), 1u);
}

TEST(UpdateKey, OnlySixtyFourHexDigitsMakeAKey) {
  EXPECT_EQ(parse_update_key(std::string(64, 'a')).size(), 32u);
  EXPECT_EQ(parse_update_key(std::string(64, 'F')).size(), 32u);
  EXPECT_TRUE(parse_update_key("").empty());
  EXPECT_TRUE(parse_update_key(std::string(63, 'a')).empty());
  // 64 characters long here and in the next line, so it is the content that is refused: a letter
  // outside a to f, then a leading space that is not trimmed.
  EXPECT_TRUE(parse_update_key(std::string(62, 'a') + "zz").empty());
  EXPECT_TRUE(parse_update_key(" " + std::string(63, 'a')).empty());
}

}  // namespace
}  // namespace karvelt
