// Streamed HTTP against the scriptable stand-in: heads before bodies, chunks and
// lines as they arrive, the "no data for N s" time-out, downloads into files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "../ai/fake_server.h"
#include "common/base64.h"
#include "common/json_io.h"
#include "platform/http_client.h"

namespace karvelt {
namespace {
namespace fs = std::filesystem;
using testing_support::FakeServer;
using Clock = std::chrono::steady_clock;

// Reads the steady clock, so a change of the system time during a test does not distort the
// difference.
long ms_since(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Byte i is i % 251, so the pattern starts again every 251 bytes. As 251 does not divide 1 MiB,
// the second MiB begins with 1048576 % 251 = 149 and not with 0: a block written twice or at a
// wrong offset shows up in the comparison. The formula has to match what the server sends for
// generate_bytes, or the download test fails.
std::string generated(uint64_t n) {
  std::string s(n, '\0');
  for (uint64_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// The idle limit of 5 s is far above the 150 ms pauses of the chunk test. The idle test lowers it
// on its own copy of the request.
HttpRequest stream_get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  r.timeout_ms = 0;
  r.idle_timeout_ms = 5000;
  // The stand-in compresses text answers when asked to, and a compressor hands its
  // output on only when it flushes: timing tests take the body as sent.
  r.identity_encoding = true;
  return r;
}

TEST(LineSplitter, Table) {
  struct Case {
    std::vector<std::string> feeds;
    // Limit in bytes for one line, without its LF and without one CR directly before it.
    size_t max;
    // Lines completed before a failure stay in this list: "ok" is still handed out although the
    // twelve digits after it exceed the limit of 10.
    std::vector<std::string> lines;
    bool too_long;
  };
  // A CR at the end of a feed can't be judged until the next byte is known. With "12345", "67890",
  // "\r", "\n", eleven bytes have arrived before the LF, one over the limit of 10, and that must
  // not count as too long yet.
  const std::vector<Case> cases = {
      {{"a\nb\n"}, 10, {"a", "b"}, false},
      {{"a\r\nb\r\n"}, 10, {"a", "b"}, false},
      {{"a\r", "\nb"}, 10, {"a", "b"}, false},          // CR LF split, last line unterminated
      {{"\n\r\n", "x"}, 10, {"", "", "x"}, false},      // empty lines are lines
      {{"ab", "c", "d\n"}, 10, {"abcd"}, false},        // a line over three feeds
      {{"1234567890\n"}, 10, {"1234567890"}, false},    // exactly the limit
      {{"1234567890\r\n"}, 10, {"1234567890"}, false},  // the CR does not count
      {{"12345", "67890", "\r", "\n"}, 10, {"1234567890"}, false},
      {{"12345678901\n"}, 10, {}, true},
      {{"ok\n", "123456", "789012"}, 10, {"ok"}, true},  // too long before its end
      {{"12345678901"}, 10, {}, true},                   // at the end of the stream
      {{"a\r\r\n"}, 10, {"a\r"}, false},                 // only one CR belongs to the break
  };
  for (const Case& c : cases) {
    LineSplitter s(c.max);
    std::vector<std::string> got;
    auto on = [&](std::string_view l) {
      got.emplace_back(l);
      return true;
    };
    bool go = true;
    // Once a feed returns false, the short circuit skips the remaining feeds, and finish is not
    // called either.
    for (const std::string& f : c.feeds) go = go && s.feed(f, on);
    // finish hands out a last line that has no break, such as the "b" after the feeds "a\r" and
    // "\nb".
    if (go) s.finish(on);
    EXPECT_EQ(got, c.lines) << c.feeds[0];
    EXPECT_EQ(s.too_long(), c.too_long) << c.feeds[0];
  }
}

TEST(LineSplitter, StopsWhenAsked) {
  LineSplitter s(100);
  int seen = 0;
  // The handler returns 1 < 2, true, for "a" and 2 < 2, false, for "b". So "c" is not handed out
  // although it was in the same feed.
  EXPECT_FALSE(s.feed("a\nb\nc\n", [&](std::string_view) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
  // The stop is lasting: this handler would accept the line, but it is not called and seen stays
  // 2.
  EXPECT_FALSE(s.feed("d\n", [&](std::string_view) { return ++seen, true; }));
  EXPECT_EQ(seen, 2);
}

// GoogleTest builds a new fixture for each test, so scripts and recorded requests do not carry
// over from one test to the next.
class HttpStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run at the same time out of each
    // other's directories.
    dir_ = fs::temp_directory_path() /
           ("kv-http-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  FakeServer fake_{"fake_service"};
  fs::path dir_;
};

TEST_F(HttpStreamTest, HeadComesBeforeChunksAndChunksArriveAsSent) {
  fake_.script(json::array({json{{"path", "/s"},
                                 {"chunks", {"one", "two", "three"}},
                                 {"chunked", true},
                                 {"chunk_delay_ms", 150},
                                 {"content_type", "text/plain"},
                                 {"headers", {{"X-Extra", "yes"}}}}}));
  std::vector<std::string> events;
  std::vector<long> at;
  auto t0 = Clock::now();
  HttpStreamHandlers h;
  h.on_head = [&](const HttpHead& head) {
    // The server sends "X-Extra" and the lookup uses lower case, so header names must match
    // whatever their case. A chunked answer announces no length, hence "nolen".
    events.push_back("head " + std::to_string(head.status) + " " + head.header("x-extra") + " " +
                     (head.content_length ? "len" : "nolen"));
    return true;
  };
  h.on_chunk = [&](std::string_view c) {
    events.emplace_back(c);
    at.push_back(ms_since(t0));
    return true;
  };
  HttpStreamResult r = http_stream(stream_get(fake_.url + "/s"), h);
  ASSERT_TRUE(r.ok()) << r.error;
  std::string body;
  // The pieces are joined before comparing because the transport may merge or split them; the test
  // does not demand one event per scripted chunk.
  for (size_t i = 1; i < events.size(); ++i) body += events[i];
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], "head 200 yes nolen");
  EXPECT_EQ(body, "onetwothree");
  EXPECT_EQ(r.received, 11u);
  EXPECT_EQ(r.head.header("Content-Type"), "text/plain");
  // The pieces were handed out as they came, not all at the end.
  ASSERT_GE(at.size(), 2u);
  // Two pauses of 150 ms lie between the first and the last chunk, about 300 ms; 200 leaves room
  // for jitter in when the pieces arrive.
  EXPECT_GE(at.back() - at.front(), 200);
}

TEST_F(HttpStreamTest, LengthKnownAndStopFromTheChunkHandler) {
  fake_.script(json::array({json{{"path", "/big"}, {"generate_bytes", 5 << 20}}}));
  HttpStreamHandlers h;
  std::optional<uint64_t> len;
  uint64_t seen = 0;
  h.on_head = [&](const HttpHead& head) {
    len = head.content_length;
    return true;
  };
  h.on_chunk = [&](std::string_view c) {
    seen += c.size();
    // The piece that reaches the limit is counted before the stop, so seen may end above 100000.
    // The later check therefore compares with the full 5 MiB.
    return seen < 100000;
  };
  HttpStreamResult r = http_stream(stream_get(fake_.url + "/big"), h);
  EXPECT_TRUE(r.ok()) << r.error;
  // A stop asked for by a handler is a result of its own and not an error: ok() and stopped are
  // both true.
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(len, std::optional<uint64_t>(5u << 20));
  EXPECT_LT(seen, 5u << 20);

  // A stop from the head handler: no chunk is handed out.
  h.on_head = [](const HttpHead&) { return false; };
  // The same chunk handler is still set and adds to this variable by reference, so it has to start
  // from zero again.
  seen = 0;
  r = http_stream(stream_get(fake_.url + "/big"), h);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(seen, 0u);
}

TEST_F(HttpStreamTest, IdleTimeOutEndsAStallButNotASlowSteadyStream) {
  fake_.script(json::array({
      json{{"path", "/stall"},
           {"generate_bytes", 1000},
           {"stall_after_bytes", 10},
           {"stall_ms", 6000}},
      json{{"path", "/slow"},
           {"chunks", {"a", "b", "c", "d", "e", "f"}},
           {"chunked", true},
           {"chunk_delay_ms", 500}},
      json{{"path", "/late-head"}, {"body", "x"}, {"delay_ms", 6000}},
  }));
  HttpRequest req = stream_get(fake_.url + "/stall");
  // One second is far below the 6 s stall and twice the 500 ms pause of the slow stream, so one
  // limit serves all three cases.
  req.idle_timeout_ms = 1000;
  uint64_t got = 0;
  HttpStreamHandlers h;
  h.on_chunk = [&](std::string_view c) {
    got += c.size();
    return true;
  };
  auto t0 = Clock::now();
  HttpStreamResult r = http_stream(req, h);
  EXPECT_EQ(r.error, "no data for 1 s");
  // The bytes sent before the stall still reach the handler; the time-out does not withhold them.
  EXPECT_EQ(got, 10u);
  // The bound lies below the 6 s stall, so a client that sat the stall out would fail here.
  EXPECT_LT(ms_since(t0), 4000);

  // Three seconds in all, never more than half a second without data.
  req.url = fake_.url + "/slow";
  got = 0;
  r = http_stream(req, h);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(got, 6u);

  // Waiting for the head counts as waiting for data.
  req.url = fake_.url + "/late-head";
  t0 = Clock::now();
  r = http_stream(req, h);
  EXPECT_EQ(r.error, "no data for 1 s");
  EXPECT_LT(ms_since(t0), 4000);
}

TEST_F(HttpStreamTest, ConnectFailureIsAnError) {
  HttpRequest req = stream_get("http://127.0.0.1:9/x");
  req.connect_timeout_ms = 2000;
  HttpStreamResult r = http_stream(req, {});
  EXPECT_FALSE(r.ok());
  // No head arrived, so the status keeps the value 0, which tells this failure from an HTTP error
  // status.
  EXPECT_EQ(r.head.status, 0);
}

TEST_F(HttpStreamTest, LinesOverChunkBordersWithCrLf) {
  fake_.script(json::array({
      json{{"path", "/lines"},
           {"chunks", {"{\"a\":1}\r", "\n{\"b\"", ":2}\n\n", "tail"}},
           {"chunked", true}},
      json{{"path", "/huge-line"}, {"generate_bytes", 300000}},
  }));
  std::vector<std::string> lines;
  auto on_line = [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  };
  HttpStreamResult r = http_stream_lines(stream_get(fake_.url + "/lines"), nullptr, on_line, 1000);
  ASSERT_TRUE(r.ok()) << r.error;
  // The first line has its CR and LF in different chunks, the second is put together from two
  // chunks, the double LF gives the empty line, and "tail" is ended by the end of the body.
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "", "tail"}));

  // The generated body holds a line feed (byte value 10) every 251 bytes: its lines
  // are 250 bytes long, over a limit of 100.
  lines.clear();
  // The first line feed is at offset 10, so a line of 10 bytes passes before the 250-byte line
  // that breaks the limit.
  r = http_stream_lines(stream_get(fake_.url + "/huge-line"), nullptr, on_line, 100);
  EXPECT_EQ(r.error, "line longer than 100 bytes");
}

TEST_F(HttpStreamTest, LongLineWithoutBreakFailsWithBoundedMemory) {
  std::string no_breaks(3 << 20, 'x');
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before the server is asked for it.
  std::ofstream(dir_ / "blob") << no_breaks;
  fake_.script(json::array(
      {json{{"path", "/blob"}, {"body_file", (dir_ / "blob").string()}, {"chunked", true}}}));
  int lines = 0;
  HttpStreamResult r = http_stream_lines(
      stream_get(fake_.url + "/blob"), nullptr, [&](std::string_view) { return ++lines, true; },
      1 << 20);
  EXPECT_EQ(r.error, "line longer than 1048576 bytes");
  EXPECT_EQ(lines, 0);
  EXPECT_LT(r.received, 3u << 20);  // the transfer stopped at the limit
}

TEST_F(HttpStreamTest, DownloadWritesWholeChunksAndRenamesAtTheEnd) {
  // Three full MiB and a rest, 3158073 bytes in all, so that the last write is a partial one.
  const uint64_t size = (3u << 20) + 12345;
  fake_.script(json::array({
      json{{"path", "/sized"}, {"generate_bytes", size}},
      json{{"path", "/unsized"}, {"generate_bytes", size}, {"chunked", true}},
  }));
  for (const char* path : {"/sized", "/unsized"}) {
    fs::path target = dir_ / "model.bin";
    // Both rounds use the same target. A file left from the first would make the progress handler
    // return false and stop the second download.
    fs::remove(target);
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    bool part_seen_during = false;
    DownloadOptions o;
    o.on_progress = [&](uint64_t done, uint64_t total) {
      progress.emplace_back(done, total);
      part_seen_during = part_seen_during || fs::exists(dir_ / "model.bin.part");
      return !fs::exists(target);  // the target appears only at the end
    };
    HttpStreamResult r = http_download_to_file(stream_get(fake_.url + path), target, o);
    ASSERT_TRUE(r.ok()) << path << ": " << r.error;
    // Without a content length the total is reported as 0.
    uint64_t total = std::string(path) == "/sized" ? size : 0;
    std::vector<std::pair<uint64_t, uint64_t>> want = {
        {1u << 20, total}, {2u << 20, total}, {3u << 20, total}, {size, total}};
    EXPECT_EQ(progress, want) << path;
    EXPECT_TRUE(part_seen_during);
    EXPECT_FALSE(fs::exists(dir_ / "model.bin.part"));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 3 MiB.
    EXPECT_TRUE(read_file_bytes(target) == generated(size)) << path;
  }
  json reqs = fake_.requests_to("/sized");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["headers"]["accept-encoding"], "identity");
}

TEST_F(HttpStreamTest, FailedDownloadsLeaveTheTargetAlone) {
  fake_.script(json::array({
      json{{"path", "/missing"}, {"status", 404}, {"body", "nope"}},
      json{{"path", "/cut"}, {"generate_bytes", 3 << 20}, {"cut_after_bytes", (1 << 20) + 5}},
      json{{"path", "/ok"}, {"generate_bytes", 100}},
  }));
  fs::path target = dir_ / "file.bin";
  struct Case {
    const char* path;
    bool keep_partial;
    const char* error_start;
    bool part_left;
  };
  for (Case c : {Case{"/missing", false, "HTTP 404", false}, Case{"/cut", false, "", false},
                 Case{"/cut", true, "", true}, Case{"/ok", false, "download stopped", false}}) {
    // Restored for each case, so that the later comparison shows what this download did and not an
    // earlier one.
    write_file_atomic(target, "old contents");
    // The case with keep_partial leaves its part file behind, which must not be there when the
    // next case starts.
    fs::remove(dir_ / "file.bin.part");
    DownloadOptions o;
    o.keep_partial = c.keep_partial;
    // The 100 bytes are less than one 1 MiB piece, so the refusal comes when all data has already
    // arrived, and the old target must survive even then.
    if (std::string(c.path) == "/ok") o.on_progress = [](uint64_t, uint64_t) { return false; };
    HttpStreamResult r = http_download_to_file(stream_get(fake_.url + c.path), target, o);
    EXPECT_FALSE(r.ok()) << c.path;
    // rfind with position 0 can match at the start only, which makes this a prefix check.
    EXPECT_EQ(r.error.rfind(c.error_start, 0), 0u) << c.path << ": " << r.error;
    EXPECT_EQ(read_file_bytes(target), "old contents") << c.path;
    EXPECT_EQ(fs::exists(dir_ / "file.bin.part"), c.part_left) << c.path;
  }
}

TEST_F(HttpStreamTest, IdentityDownloadKeepsAnEncodedBodyAsSent) {
  // "hi\n" gzip-compressed; a server that encodes anyway is written out undecoded,
  // so the bytes on disk are the bytes its content-length counted.
  const std::string gz = base64_decode_lenient("H4sIAAAAAAAAA8vI5AIAenpv7QMAAAA=");
  fake_.script(json::array({json{{"path", "/gz"},
                                 {"body_base64", base64_encode(gz)},
                                 {"headers", {{"Content-Encoding", "gzip"}}},
                                 {"content_type", "application/octet-stream"}}}));
  fs::path target = dir_ / "raw.bin";
  HttpStreamResult r = http_download_to_file(stream_get(fake_.url + "/gz"), target);
  ASSERT_TRUE(r.ok()) << r.error;
  // A client that decoded the body would have left the three bytes "hi\n" here.
  EXPECT_EQ(read_file_bytes(target), gz);
}

}  // namespace
}  // namespace karvelt
