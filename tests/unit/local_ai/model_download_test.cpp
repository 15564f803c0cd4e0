/*
 * Runs the model download from button press to loaded engine without a screen or, in most tests, a
 * network. A Script describes a transfer and scripted() turns it into the function the engine
 * calls on its download thread; the engine draws its window on a HeadlessToolkit, whose records
 * the fixture reads back as status texts and bar values. As the download runs on its own thread,
 * tests poll with wait_for() before they look. A failed download keeps its thread busy until its
 * window is closed, so tests or TearDown must close it. The last test swaps the script for the
 * real HTTP client and a local server.
 */
#include "local_ai/model_download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../ai/fake_server.h"
#include "../library/temp_library.h"
#include "local_ai/local_engine.h"
#include "platform/toolkit_headless.h"

namespace karvelt {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t MiB = 1048576;

// A transfer as the HTTP client would make it: a status, a length or none, the body
// in pieces of `piece` bytes, then either the end or a failure.
struct Script {
  long status = 200;
  bool send_length = true;
  std::string body;
  // With 300000-byte pieces the first MiB is complete in the middle of the fourth piece.
  size_t piece = 300000;      // not a divisor of 1 MiB: chunks are gathered, not passed on
  std::string failure_after;  // non-empty: the transfer fails with this after the body
  // Takes effect only while send_length is true.
  std::optional<uint64_t> claimed_length;  // a length other than the body's

  // The setters return the object itself so that a case can be written as one chained expression.
  Script& with_status(long v) {
    status = v;
    return *this;
  }
  Script& without_length() {
    send_length = false;
    return *this;
  }
  Script& with_body(std::string v) {
    body = std::move(v);
    return *this;
  }
  Script& failing(std::string v) {
    failure_after = std::move(v);
    return *this;
  }
  Script& claiming(uint64_t v) {
    claimed_length = v;
    return *this;
  }
};

// The returned function owns a copy of the script, because it runs on the download thread after
// the temporary Script is gone. It follows the transfer's contract: an empty result means success,
// other text is the error, and a callback answering false ends the transfer at once.
StreamedGet scripted(Script s) {
  return [s](const std::string&, const std::function<bool(const StreamStart&)>& on_start,
             const std::function<bool(std::string_view)>& on_chunk) -> std::string {
    StreamStart start;
    start.status = s.status;
    if (s.send_length) start.content_length = s.claimed_length.value_or(s.body.size());
    if (!on_start(start)) return "stopped";
    // An empty body delivers no chunk at all; substr shortens the last piece to what is left.
    for (size_t at = 0; at < s.body.size(); at += s.piece) {
      if (!on_chunk(std::string_view(s.body).substr(at, s.piece))) return "stopped";
    }
    return s.failure_after;
  };
}

// Standard output captured for one scope; ended however the scope is left, so a
// failed assertion never leaves a capture running into the next test.
class Capture {
 public:
  Capture() { testing::internal::CaptureStdout(); }
  ~Capture() { take(); }
  // GoogleTest allows one capture at a time and lets it be fetched once, so the text is kept and
  // later calls, the destructor's included, return it again.
  std::string take() {
    if (!done_) {
      done_ = true;
      text_ = testing::internal::GetCapturedStdout();
    }
    return text_;
  }

 private:
  bool done_ = false;
  std::string text_;
};

class DownloadWindow : public testing::Test {
 protected:
  // Only the path is set; creating the folder is left to the download.
  void SetUp() override { model_ = dir_.root() / "library" / "models" / kModelFileName; }
  void TearDown() override {
    // Every window still open is closed as a user would, so no download thread
    // outlives its engine.
    while (engine_ && engine_->download_running()) {
      // Repeated in a loop since closing only signals the download thread, and a window may still
      // appear after the first pass.
      for (const json& w : tools_.records())
        if (w["open"] == true) tools_.close(w["id"].get<int>());
      std::this_thread::sleep_for(5ms);
    }
    engine_.reset();
  }

  // Replaces the fixture's engine, so references from an earlier call go stale and the earlier
  // download must have ended. Call it before opening a Capture in the test, because it opens one
  // itself and two cannot overlap.
  AI_Engine& engine(StreamedGet get, std::string sha256 = "") {
    LocalEngineConfig c;
    c.model_path = model_;
    c.source = ModelSource{"http://127.0.0.1:9/model.gguf", std::move(sha256)};
    c.toolkit = &tools_;
    c.streamed_get = std::move(get);
    c.llama.seed = 1;
    c.llama.n_threads = 2;
    Capture quiet;
    engine_ = std::make_unique<AI_Engine>(OllamaClient("http://127.0.0.1:9", nullptr), false,
                                          std::move(c));
    return *engine_;
  }

  // The newest window, or null while there is none.
  json window() {
    json r = tools_.records();
    return r.empty() ? json() : r.back();
  }
  json widget(const std::string& name) {
    // Kept in a local, since the loop would otherwise walk through a part of a destroyed
    // temporary. On a null window the lookup yields null and the loop runs zero times, so polling
    // may start before the window exists.
    json win = window();
    for (const json& w : win["widgets"])
      if (w["name"] == name) return w;
    return json();
  }
  // The status texts in the order they were shown.
  std::vector<std::string> status_texts() {
    std::vector<std::string> out;
    json win = window();
    for (const json& h : win["history"])
      if (h.value("widget", "") == "status") out.push_back(h["text"]);
    return out;
  }
  std::vector<int> bar_values() {
    std::vector<int> out;
    json win = window();
    for (const json& h : win["history"])
      if (h.value("widget", "") == "bar") out.push_back(h["value"]);
    return out;
  }
  std::string load_and_log(AI_Engine& e) {
    Capture log;
    e.load_engine();
    return log.take();
  }
  // Gives up after ten seconds. The ASSERT leaves only this helper, so the test body carries on
  // after a timeout.
  void wait_for(const std::function<bool()>& cond) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!cond() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(cond());
  }

  // The engine holds pointers to the toolkit, so it is declared last and thereby destroyed first.
  TempLibrary dir_;
  fs::path model_;
  HeadlessToolkit tools_;
  std::unique_ptr<AI_Engine> engine_;
};

TEST_F(DownloadWindow, OpensAsTheWindowOfTheDownload) {
  // The transfer fails on purpose: the window then stays open until TearDown closes it, and its
  // layout can be read without a race.
  AI_Engine& e = engine(scripted(Script().without_length().failing("später")));
  ASSERT_TRUE(e.start_download_model_gui());
  wait_for([&] { return !tools_.records().empty(); });
  json w = window();
  EXPECT_EQ(w["title"], "Karvelt AI Setup");
  EXPECT_EQ(w["width"], 400);
  EXPECT_EQ(w["height"], 150);
  // Centred on a 1920 by 1080 screen: 960 - 200 = 760 across and 540 - 75 = 465 down.
  EXPECT_EQ(w["x"], 1920 / 2 - 200);
  EXPECT_EQ(w["y"], 1080 / 2 - 75);
  json label = w["widgets"][0];
  EXPECT_EQ(label["text"], "Lade Offline-Gehirn (4GB)...\nBitte warten.");
  EXPECT_EQ(label["font"], "Arial");
  EXPECT_EQ(label["points"], 10);
  EXPECT_EQ(label["pad_top"], 10);
  EXPECT_EQ(label["pad_bottom"], 10);
  json bar = w["widgets"][1];
  EXPECT_EQ(bar["kind"], "progress");
  EXPECT_EQ(bar["length"], 300);
  EXPECT_EQ(bar["maximum"], 100);
  EXPECT_EQ(bar["pad_top"], 10);
  json status = w["widgets"][2];
  EXPECT_EQ(status["font"], "Arial");
  EXPECT_EQ(status["points"], 8);
  EXPECT_EQ(w["history"][0]["event"], "opened");
}

TEST_F(DownloadWindow, KnownSizeShowsEveryMebibyteThenLoads) {
#ifdef KARVELT_TINY_MODEL
  std::string body = read_file_bytes(KARVELT_TINY_MODEL);  // a real model: the completion loads it
#else
  // 3.5 MiB give four steps: 28, 57, 85 and 100 percent. The last step still says 3 MB, because
  // megabytes are rounded down.
  std::string body(3 * MiB + MiB / 2, 'm');
#endif
  AI_Engine& e = engine(scripted(Script().with_body(body)));
  Capture capture;
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(e.download_model_gui());  // returns once the window has closed itself
  auto took = std::chrono::steady_clock::now() - started;
  // The completion runs on the download thread after the window closed.
  wait_for([&] { return !e.download_running(); });
  std::string log = capture.take();

  EXPECT_GE(took, 1s) << "the done text stays for a second";
  std::vector<std::string> texts = status_texts();
  std::vector<int> values = bar_values();
  // Rounded up, so a last partial MiB counts as a step. The status has one text more than the bar
  // has values, the closing message.
  size_t chunks = (body.size() + MiB - 1) / MiB;
  ASSERT_EQ(texts.size(), chunks + 1);
  ASSERT_EQ(values.size(), chunks);
  for (size_t i = 0; i < chunks; ++i) {
    uint64_t done = std::min<uint64_t>((i + 1) * MiB, body.size());
    uint64_t perc = done * 100 / body.size();
    EXPECT_EQ(values[i], static_cast<int>(perc));
    EXPECT_EQ(texts[i], std::to_string(perc) + "% geladen (" + std::to_string(done / MiB) + " MB)");
  }
  EXPECT_EQ(texts.back(), "Download fertig! Entpacke/Lade...");
  EXPECT_EQ(widget("status")["color"], "green");
  EXPECT_EQ(window()["open"], false);
  EXPECT_EQ(read_file_bytes(model_), body);
  EXPECT_FALSE(fs::exists(partial_path(model_)));
  EXPECT_TRUE(e.model_present());
#ifdef KARVELT_TINY_MODEL
  EXPECT_NE(log.find("[AI] Lokale Engine bereit!"), std::string::npos) << log;
  EXPECT_TRUE(e.is_local_ready());
#endif
}

TEST_F(DownloadWindow, UnknownSizeStaysAtConnectingUntilDone) {
  AI_Engine& e =
      engine(scripted(Script().without_length().with_body(std::string(2 * MiB + 5, 'x'))));
  {
    Capture quiet;
    EXPECT_TRUE(e.download_model_gui());
    wait_for([&] { return !e.download_running(); });
  }
  // Without a length there is no percentage, so more than 2 MiB pass without a status change or a
  // bar step.
  EXPECT_EQ(status_texts(), std::vector<std::string>{"Download fertig! Entpacke/Lade..."});
  EXPECT_TRUE(bar_values().empty());
  EXPECT_EQ(widget("bar")["value"], 0);
  EXPECT_EQ(fs::file_size(model_), 2 * MiB + 5);
}

// Failures: the red text, the log line, the window left open, the partial file on
// disk and no model that counts as present.
TEST_F(DownloadWindow, FailuresLeaveThePartialFileAndNoModel) {
  struct Case {
    const char* what;
    Script script;
    std::string sha256;
    std::string error;
    uint64_t part_bytes;
  };
  const std::string two_mib(2 * MiB, 'z');
  // The partial file grows by whole MiB: in the first case 2 MiB and 3 bytes arrive, but the 3
  // bytes still being gathered are lost with the connection. A 404 leaves an empty partial file,
  // its body unwritten. The checksum is judged after the full transfer, so that file stays at full
  // size under its partial name.
  const std::vector<Case> cases = {
      {"connection lost", Script().with_body(two_mib + "abc").failing("Connection reset by peer"),
       "", "Connection reset by peer", 2 * MiB},
      {"not found", Script().with_status(404).with_body("nope"), "", "HTTP 404", 0},
      {"shorter than its length", Script().with_body(two_mib).claiming(3 * MiB), "",
       "unvollständig: 2097152 von 3145728 Bytes", 2 * MiB},
      {"checksum", Script().with_body(two_mib), std::string(64, '0'), "Prüfsumme stimmt nicht",
       2 * MiB},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Clears the previous case's partial file, which would otherwise pass for this one's.
    fs::remove_all(model_.parent_path());
    AI_Engine& e = engine(scripted(c.script), c.sha256);
    Capture capture;
    ASSERT_TRUE(e.start_download_model_gui());
    wait_for([&] {
      // The toolkit outlives the cases and its records pile up, so case i has to see i + 1
      // windows. Otherwise the previous window's red text would end the wait too early.
      if (tools_.records().size() != i + 1) return false;  // this case's own window
      std::vector<std::string> t = status_texts();
      return !t.empty() && t.back().rfind("Fehler: ", 0) == 0;
    });
    std::string status = status_texts().back();
    EXPECT_EQ(status.rfind("Fehler: " + c.error, 0), 0u) << c.what << ": " << status;
    EXPECT_EQ(widget("status")["color"], "red") << c.what;
    EXPECT_EQ(window()["open"], true) << c.what << ": the window waits for its user";
    EXPECT_FALSE(e.model_present()) << c.what;
    EXPECT_FALSE(fs::exists(model_)) << c.what;
    ASSERT_TRUE(fs::exists(partial_path(model_))) << c.what;
    EXPECT_EQ(fs::file_size(partial_path(model_)), c.part_bytes) << c.what;
    // The failed download holds its slot until the user closes the window.
    EXPECT_FALSE(e.start_download_model_gui()) << c.what << ": one download window at a time";
    tools_.close(window()["id"].get<int>());
    wait_for([&] { return !e.download_running(); });
    std::string log = capture.take();
    EXPECT_NE(log.find("[DOWNLOAD ERROR] " + c.error), std::string::npos) << c.what << ": " << log;
    // Loading now finds no model, and a new download may start.
    EXPECT_EQ(load_and_log(e),
              "[AI] Lokales Modell fehlt. Bitte über Download-Funktion herunterladen.\n");
  }
}

TEST_F(DownloadWindow, ClosingTheWindowStopsTheTransfer) {
  // Shared, not on this frame: the second window's transfer may outlive the test body.
  auto closed_seen = std::make_shared<std::atomic<bool>>(false);
  StreamedGet endless =
      [closed_seen](const std::string&, const std::function<bool(const StreamStart&)>& on_start,
                    const std::function<bool(std::string_view)>& on_chunk) -> std::string {
    // Announces 2^40 bytes, so this transfer cannot finish by itself; it ends when on_chunk
    // answers false.
    if (!on_start({200, uint64_t{1} << 40})) return "stopped";
    std::string piece(64 * 1024, 'q');
    while (on_chunk(piece)) std::this_thread::sleep_for(1ms);
    *closed_seen = true;
    return "stopped";
  };
  AI_Engine& e = engine(endless);
  {
    Capture quiet;
    ASSERT_TRUE(e.start_download_model_gui());
    // Two texts mean that two full MiB have been written, 32 pieces of 64 KiB, so the window is
    // closed in mid-transfer.
    wait_for([&] { return status_texts().size() >= 2; });
    tools_.close(window()["id"].get<int>());
    wait_for([&] { return !e.download_running(); });
  }
  EXPECT_TRUE(*closed_seen);
  EXPECT_FALSE(e.model_present());
  EXPECT_TRUE(fs::exists(partial_path(model_)));
  // This second download is left running and TearDown closes its window, which is why the flag is
  // shared.
  EXPECT_TRUE(e.start_download_model_gui()) << "a closed window frees the slot";
}

TEST_F(DownloadWindow, PresentModelOrNoToolkit) {
  fs::create_directories(model_.parent_path());
  {
    std::ofstream(model_, std::ios::binary) << std::string(2048, 'x');
    AI_Engine& e = engine(scripted(Script()));
    Capture capture;
    EXPECT_TRUE(e.download_model_gui());
    std::string log = capture.take();
    // Compares the beginning only: the junk file then fails to load, with a message that depends
    // on the build.
    EXPECT_EQ(log.rfind("[AI] Modell schon da.\n[AI] Lade lokales Modell in den RAM...\n", 0), 0u)
        << log;
    EXPECT_TRUE(tools_.records().empty());
  }
  fs::remove(model_);
  LocalEngineConfig c;
  c.model_path = model_;
  Capture capture;
  // Built by hand because engine() would supply a toolkit and open a second capture. Without a
  // toolkit the call still returns true and just prints a line.
  AI_Engine bare(OllamaClient("http://127.0.0.1:9", nullptr), false, std::move(c));
  EXPECT_TRUE(bare.download_model_gui());
  std::string log = capture.take();
  EXPECT_NE(log.find("Downloader Modul nicht gefunden.\n"), std::string::npos) << log;
  EXPECT_FALSE(bare.download_running());
}

// The transfer over the real HTTP client against the service stand-in: the body as
// stored (identity), with a length, chunked without one, cut short, refused.
TEST_F(DownloadWindow, RealTransfersAgainstTheStandIn) {
  testing_support::FakeServer service("fake_service");
  struct Case {
    const char* what;
    json rule;
    bool done;
    std::string error;
  };
  // The 7 bytes past the last full MiB check that the gathered remainder is written at the end.
  const uint64_t size = 3 * MiB + 7;
  const std::vector<Case> cases = {
      {"with length", {{"generate_bytes", size}}, true, ""},
      {"chunked", {{"generate_bytes", size}, {"chunked", true}}, true, ""},
      {"cut short", {{"generate_bytes", size}, {"cut_after_bytes", 2 * MiB + 100}}, false, ""},
      {"not found", {{"status", 404}, {"body", "no"}}, false, "HTTP 404"},
  };
  for (const Case& c : cases) {
    // The check below for exactly one request needs a request log that starts empty in each case.
    service.reset();
    json rule = c.rule;
    rule["method"] = "GET";
    rule["path"] = "/model.gguf";
    service.script(json::array({rule}));
    fs::remove_all(model_.parent_path());
    LocalEngineConfig cfg;
    cfg.model_path = model_;
    cfg.source = ModelSource{service.url + "/model.gguf", ""};
    cfg.toolkit = &tools_;
    // This engine is local to the loop, so TearDown does not look after it; its window has to be
    // closed here. No streamed_get is set, which leaves the real client in use.
    std::unique_ptr<AI_Engine> e;
    {
      Capture quiet;
      e = std::make_unique<AI_Engine>(OllamaClient("http://127.0.0.1:9", nullptr), false,
                                      std::move(cfg));
      const size_t windows_before = tools_.records().size();
      EXPECT_TRUE(e->start_download_model_gui());
      wait_for([&] {
        if (tools_.records().size() == windows_before) return false;  // this case's own window
        std::vector<std::string> t = status_texts();
        // A successful download closes its window and ends, while a failed one waits with its
        // error text, so either sign ends the wait.
        return !e->download_running() || (!t.empty() && (t.back().rfind("Fehler: ", 0) == 0));
      });
      for (const json& w : tools_.records())
        if (w["open"] == true) tools_.close(w["id"].get<int>());
      // The thread must be finished before the files are compared and the engine is destroyed.
      wait_for([&] { return !e->download_running(); });
    }
    EXPECT_EQ(e->model_present(), c.done) << c.what;
    if (c.done) {
      std::string bytes = read_file_bytes(model_);
      ASSERT_EQ(bytes.size(), size) << c.what;
      bool pattern = true;
      // The pattern repeats every 251 bytes, which does not divide 1 MiB (the remainder is 149),
      // so a lost or doubled chunk shifts what follows and is noticed.
      for (size_t i = 0; i < bytes.size() && pattern; ++i)
        pattern = bytes[i] == static_cast<char>(i % 251);
      EXPECT_TRUE(pattern) << c.what;
    } else {
      std::string status = status_texts().back();
      EXPECT_EQ(status.rfind("Fehler: " + c.error, 0), 0u) << c.what << ": " << status;
      EXPECT_FALSE(fs::exists(model_)) << c.what;
    }
    json reqs = service.requests_to("/model.gguf");
    // One request in total means that a failed transfer is not retried. Asking for "identity"
    // keeps the announced length equal to the bytes stored.
    ASSERT_EQ(reqs.size(), 1u) << c.what;
    EXPECT_EQ(reqs[0]["headers"].value("accept-encoding", ""), "identity") << c.what;
  }
}

}  // namespace
}  // namespace karvelt
