// The headless host in-process against raw clients: the checks every request passes
// before its body, static files that stay in their folders, the JSON depth limit,
// the bounded executor, event streams with their bounded replay, and a host dropped
// with live connections.
#include "platform/headless_host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "../net/raw_client.h"
#include "bridge/catalogue.h"

namespace karvelt {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using testing_support::RawClient;

// ping: quick; store: remembers its argument; slow: waits until released (slow lane).
class HostProbe : public BridgeObject {
 public:
  HostProbe() {
    catalogue_.add("ping", {}, [](const Args&) { return json("pong"); });
    catalogue_.add("store", {req("value")}, [this](const Args& a) {
      std::lock_guard<std::mutex> lock(mu_);
      ++stores_;
      value_ = a[0];
      return json(true);
    });
    catalogue_.add("slow", {}, [this](const Args&) {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, 10s, [this] { return released_; });
      return json("slow done");
    });
    catalogue_.run_slow({"slow"});
  }
  const Catalogue& catalogue() const override { return catalogue_; }
  std::string bridge_name() const override { return "Probe"; }
  int stores() {
    std::lock_guard<std::mutex> lock(mu_);
    return stores_;
  }
  json value() {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  Catalogue catalogue_;
  std::mutex mu_;
  std::condition_variable cv_;
  int stores_ = 0;
  json value_;
  bool released_ = false;
};

class HeadlessHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("karvelt-host-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "web_creator" / "js");
    fs::create_directories(root / "templates");
    fs::create_directories(root / "outside");
    write(root / "web_creator" / "index.html", "<title>front</title>");
    write(root / "web_creator" / "js" / "app.js", "export {}");
    write(root / "templates" / "t.md", "# t");
    write(root / "Viewer.html", "viewer");
    write(root / "karvelt_config.json", "{\"GROQ_API_KEY\":\"secret\"}");
    write(root / "karvelt", "program");
    write(root / "outside" / "x.txt", "x");
    fs::create_symlink(root / "karvelt_config.json", root / "web_creator" / "config-link.json");
    fs::create_symlink(root / "outside", root / "web_creator" / "outside-link");
  }
  void TearDown() override {
    probe->release();
    host.reset();
    fs::remove_all(root);
  }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  void start(HeadlessOptions o = {}, const std::function<void(HeadlessHost&)>& before = {}) {
    o.resource_root = root;
    if (o.calls.quick_threads == CallExecutorOptions{}.quick_threads) {
      o.calls.quick_threads = 2;
      o.calls.slow_threads = 2;
      o.calls.slow_queue = 8;
    }
    host = std::make_unique<HeadlessHost>(o);
    WindowSpec spec;
    spec.id = "main";
    spec.bridge = probe;
    host->create_window(std::move(spec));
    if (before) before(*host);
    host->start_serving();
    port = std::to_string(host->port());
  }
  RawClient client() { return RawClient(host->port()); }
  std::string own() { return "127.0.0.1:" + port; }
  std::string auth() { return "X-Karvelt-Token: " + host->token() + "\r\n"; }
  std::string cookie() { return "Cookie: karvelt_token=" + host->token() + "\r\n"; }
  std::string post(const std::string& target, const std::string& body, const std::string& headers) {
    return "POST " + target + " HTTP/1.1\r\nHost: " + own() +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
  }
  std::string get(const std::string& target, const std::string& headers) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + own() + "\r\n" + headers + "\r\n";
  }
  std::optional<testing_support::RawResponse> ask(const std::string& request,
                                                  std::chrono::milliseconds t = 5s) {
    RawClient c = client();
    if (!c.send(request)) return std::nullopt;
    return c.response(t);
  }

  fs::path root;
  std::shared_ptr<HostProbe> probe = std::make_shared<HostProbe>();
  std::unique_ptr<HeadlessHost> host;
  std::string port;
};

// A page of another port is the same site, so the cookie rides along; only the
// host's own pages may change anything.
TEST_F(HeadlessHostTest, StateChangingRequestsMustComeFromTheHostsOwnPages) {
  start();
  const std::string other_port = "http://127.0.0.1:" + std::to_string(host->port() == 9 ? 10 : 9);
  struct Case {
    std::string headers;
    int status;
  } cases[] = {
      {cookie() + "Origin: " + other_port + "\r\n", 403},
      {cookie() + "Origin: http://evil.example\r\n", 403},
      {cookie() + "Origin: null\r\n", 403},
      {cookie() + "Origin: https://127.0.0.1:" + port + "\r\n", 403},
      {cookie() + "Sec-Fetch-Site: cross-site\r\n", 403},
      {cookie() + "Sec-Fetch-Site: same-site\r\n", 403},
      {cookie() + "Origin: http://127.0.0.1:" + port + "\r\nSec-Fetch-Site: same-origin\r\n", 200},
      {cookie() + "Origin: http://localhost:" + port + "\r\n", 200},
      {cookie() + "Sec-Fetch-Site: none\r\n", 200},
      {auth(), 200},
      {"", 401},
      {"Cookie: karvelt_token=" + std::string(32, '0') + "\r\n", 401},
  };
  int stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    auto r = ask(post("/bridge/main/store", "[\"v\"]", c.headers));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 200) ++stored;
    EXPECT_EQ(probe->stores(), stored) << "a refused request changed something";
  }
  // The token in the query is for pages opened by address, never for a POST.
  auto r = ask(post("/bridge/main/store?token=" + host->token(), "[\"v\"]", ""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  // A foreign Host header (a rebound name) is refused before anything else.
  r = ask("POST /bridge/main/ping HTTP/1.1\r\nHost: evil.example:80\r\n" + auth() +
          "Content-Length: 2\r\n\r\n[]");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  // Reading pages is not state-changing: a foreign Origin on a GET is fine.
  r = ask(get("/web_creator/index.html", cookie() + "Origin: http://evil.example\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // A WebSocket upgrade is: refused from a foreign origin.
  r = ask(get("/bridge/main",
              auth() +
                  "Origin: http://evil.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                  "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
}

TEST_F(HeadlessHostTest, LargeBodiesAreJudgedBeforeTheyAreRead) {
  start();
  struct Case {
    std::string head;
    int status;
  } cases[] = {
      // Past the bridge's limit: 413, body never sent.
      {"POST /bridge/main/store HTTP/1.1\r\nHost: " + own() + "\r\n" + auth() +
           "Content-Length: " + std::to_string((64ull << 20) + 1) + "\r\n\r\n",
       413},
      // No token: 401 at once, whatever the size.
      {"POST /bridge/main/store HTTP/1.1\r\nHost: " + own() +
           "\r\nContent-Length: 250000000\r\n\r\n",
       401},
      {"POST /bridge/main/store HTTP/1.1\r\nHost: " + own() + "\r\n" + cookie() +
           "Origin: http://evil.example\r\nContent-Length: 250000000\r\n\r\n",
       403},
  };
  for (const Case& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    RawClient cl = client();
    ASSERT_TRUE(cl.send(c.head));
    auto r = cl.response(2s);
    ASSERT_TRUE(r) << c.head;
    EXPECT_EQ(r->status, c.status);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  }
  EXPECT_EQ(probe->stores(), 0);
}

TEST_F(HeadlessHostTest, StaticFilesStayInsideTheirFolders) {
  start();
  const char* refused[] = {
      "/web_creator/..%2fkarvelt_config.json",
      "/web_creator/../karvelt_config.json",
      "/web_creator/%2e%2e/karvelt_config.json",
      "/web_creator/%2e%2e%2fkarvelt",
      "/web_creator/..%252fkarvelt_config.json",
      "/web_creator/..%5ckarvelt_config.json",
      "/web_creator/%c0%ae%c0%ae/karvelt_config.json",
      "/web_creator/index.html%00.js",
      "/templates/../karvelt_config.json",
      "/templates/..%2fkarvelt",
      "/web_creator/config-link.json",
      "/web_creator/outside-link/x.txt",
      "/karvelt_config.json",
      "/karvelt",
      "/web_creator%2f..%2fkarvelt_config.json",
      "/Viewer.html/../karvelt",
      "/web_creator/js/%zz",
  };
  for (const char* target : refused) {
    auto r = ask(get(target, auth()));
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 404) << target;
    EXPECT_EQ(r->body.find("secret"), std::string::npos) << target;
  }
  struct Served {
    const char* target;
    const char* body;
    const char* type;
  } served[] = {
      {"/web_creator/index.html", "<title>front</title>", "text/html; charset=utf-8"},
      {"/web_creator/", "<title>front</title>", "text/html; charset=utf-8"},
      {"/web_creator/js/../js/app.js", "export {}", "text/javascript; charset=utf-8"},
      {"/web_creator/js/%61pp.js", "export {}", "text/javascript; charset=utf-8"},
      {"/templates/t.md", "# t", "text/markdown; charset=utf-8"},
      {"/Viewer.html", "viewer", "text/html; charset=utf-8"},
  };
  for (const Served& s : served) {
    auto r = ask(get(s.target, auth()));
    ASSERT_TRUE(r) << s.target;
    EXPECT_EQ(r->status, 200) << s.target;
    EXPECT_EQ(r->body, s.body) << s.target;
    EXPECT_EQ(r->header("content-type"), s.type) << s.target;
  }
}

TEST_F(HeadlessHostTest, HandsTheTokenOverAsACookieKeepingTheRestOfTheQuery) {
  start();
  auto r = ask(get("/web_creator/index.html?token=" + host->token() + "&window=viewer-1", ""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->header("location"), "/web_creator/index.html?window=viewer-1");
  EXPECT_EQ(r->header("set-cookie"),
            "karvelt_token=" + host->token() + "; Path=/; HttpOnly; SameSite=Strict");
  r = ask(get("/?token=" + host->token(), ""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("location"), "/web_creator/index.html");
}

std::string nested(size_t levels, const std::string& inner = "1") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

struct WsClient {
  boost::asio::io_context ioc;
  websocket::stream<boost::asio::ip::tcp::socket> ws{ioc};
  WsClient(unsigned short port, const std::string& token) {
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws.set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& req) { req.set("X-Karvelt-Token", token); }));
    ws.read_message_max(64 << 20);
    ws.handshake("127.0.0.1:" + std::to_string(port), "/bridge/main");
  }
  json call(const std::string& message) {
    ws.write(boost::asio::buffer(message));
    return read();
  }
  json read() {
    beast::flat_buffer b;
    ws.read(b);
    return json::parse(beast::buffers_to_string(b.data()));
  }
};

// Deep values are refused before a tree is built: the process stays up, nothing is
// stored. A realistic record nests far less and still goes through.
TEST_F(HeadlessHostTest, RefusesDeepJsonOnEveryTransportBeforeParsing) {
  start();
  const std::string deep_array = nested(100000);
  std::string deep_object;
  for (int i = 0; i < 10000; ++i) deep_object += "{\"a\":";
  deep_object += "1" + std::string(10000, '}');
  for (const std::string& value : {deep_array, deep_object}) {
    auto r = ask(post("/bridge/main/store", "[" + value + "]", auth()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422);
    EXPECT_NE(r->body.find("nested deeper than 256 levels"), std::string::npos) << r->body;
  }
  WsClient w(host->port(), host->token());
  json reply = w.call("{\"id\":1,\"op\":\"store\",\"args\":[" + deep_array + "]}");
  EXPECT_EQ(reply["id"], 1);
  EXPECT_EQ(reply["status"], 422);
  // Past the inline size, parsed on a worker: the same answer, the same id.
  reply = w.call("{\"id\":\"big\",\"op\":\"store\",\"args\":[" + nested(300000) + "]}");
  EXPECT_EQ(reply["id"], "big");
  EXPECT_EQ(reply["status"], 422);
  EXPECT_EQ(probe->stores(), 0);

  // A statblock-like record: objects in lists in objects, a dozen levels at most.
  std::string record =
      R"({"type":"creature","data":{"name":"Wolf","actions":[{"name":"Biss","damage":)" +
      nested(8, R"({"dice":"2d4+2"})") + R"(}]}})";
  auto r = ask(post("/bridge/main/store", "[" + record + "]", auth()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(probe->value()["data"]["name"], "Wolf");
  // Just within the limit over the socket: the argument list is level 1.
  reply = w.call("{\"id\":2,\"op\":\"store\",\"args\":[" + nested(255) + "]}");
  EXPECT_EQ(reply["status"], 200);
  reply = w.call("{\"id\":3,\"op\":\"store\",\"args\":[" + nested(256) + "]}");
  EXPECT_EQ(reply["status"], 422);
}

// Many slow calls on one socket: a few threads run them, a bounded queue holds some,
// the rest are refused at once; quick calls are answered all the while.
TEST_F(HeadlessHostTest, SlowCallsAreBoundedAndNeverHoldUpQuickOnes) {
  start();
  const int threads_before = testing_support::thread_count();
  WsClient w(host->port(), host->token());
  for (int i = 0; i < 2000; ++i)
    w.ws.write(
        boost::asio::buffer("{\"id\":" + std::to_string(i) + ",\"op\":\"slow\",\"args\":[]}"));
  // The slow calls hold their threads until released below (or 10 s): the quick
  // answer arriving first shows it never waited behind them.
  w.ws.write(boost::asio::buffer(std::string("{\"id\":\"quick\",\"op\":\"ping\",\"args\":[]}")));
  int busy = 0;
  json quick;
  while (quick.is_null()) {
    json reply = w.read();
    if (reply["id"] == "quick")
      quick = reply;
    else if (reply["status"] == 503)
      ++busy;
  }
  EXPECT_EQ(quick["body"], "pong");
  // 2 running + 8 waiting; every other one refused with the busy answer.
  EXPECT_GE(busy, 2000 - 10 - 50);
  EXPECT_EQ(testing_support::thread_count(), threads_before);
  probe->release();
  int done = 0;
  while (busy + done < 2000) {
    json reply = w.read();
    if (reply["status"] == 503) {
      ++busy;
      EXPECT_NE(reply["body"]["error"].get<std::string>().find("busy"), std::string::npos);
    } else {
      EXPECT_EQ(reply["body"], "slow done");
      ++done;
    }
  }
  EXPECT_EQ(done, 10);
}

TEST_F(HeadlessHostTest, IdleConnectionsNeedNoThreads) {
  start();
  const int threads_before = testing_support::thread_count();
  std::vector<RawClient> idle;
  for (int i = 0; i < 2000; ++i) {
    idle.emplace_back(host->port());
    ASSERT_TRUE(idle.back().connected());
  }
  // The ping's connection is accepted behind the 2,000 others, which a sanitised
  // build on a busy machine takes a while to do; but an idle client that held a
  // thread would hold it until the 10 s header time-out, so an answer within 5 s
  // shows that the idle ones hold none.
  auto r = ask(post("/bridge/main/ping", "[]", auth()), 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "\"pong\"");
  EXPECT_EQ(testing_support::thread_count(), threads_before);
}

// Reads events from a stream until `pred` holds on what came so far.
template <class Pred>
bool read_events(RawClient& c, Pred pred) {
  return c.read_until(pred, 3s);
}

TEST_F(HeadlessHostTest, EventStreamsReplayWhatIsKeptAndTellTheRestToReload) {
  HeadlessOptions o;
  o.replay_scripts = 5;
  start(o);
  for (int i = 1; i <= 20; ++i)
    ASSERT_TRUE(host->evaluate_script("main", "s" + std::to_string(i)).ok);
  struct Case {
    std::string resume;  // header or query
    std::string expect_first;
    bool reload;
  } cases[] = {
      {"Last-Event-ID: 17\r\n", "id: 18\ndata: \"s18\"", false},
      {"Last-Event-ID: 3\r\n", "", true},           // scripts 4..15 are gone: the page must reload
      {"?from=0", "id: 16\ndata: \"s16\"", false},  // the oldest kept one onwards
      {"?from=19", "id: 20\ndata: \"s20\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resume);
    RawClient cl = client();
    bool query = c.resume[0] == '?';
    ASSERT_TRUE(
        cl.send(get("/events/main" + (query ? c.resume : ""), auth() + (query ? "" : c.resume))));
    if (c.reload) {
      ASSERT_TRUE(cl.closed_within(2s));
      EXPECT_NE(cl.buffered().find("event: reload\n"), std::string::npos);
      EXPECT_EQ(cl.buffered().find("data: \"s"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(read_events(
        cl, [](const std::string& s) { return s.find("data: \"s20\"") != std::string::npos; }));
    size_t first = cl.buffered().find("id: ");
    EXPECT_EQ(cl.buffered().substr(first, c.expect_first.size()), c.expect_first);
  }
  // Live: a new script reaches the listening page, the window's close ends the stream.
  RawClient live = client();
  ASSERT_TRUE(live.send(get("/events/main", auth())));
  ASSERT_TRUE(read_events(
      live, [](const std::string& s) { return s.find(": connected") != std::string::npos; }));
  ASSERT_TRUE(host->evaluate_script("main", "s21").ok);
  ASSERT_TRUE(read_events(live, [](const std::string& s) {
    return s.find("id: 21\ndata: \"s21\"") != std::string::npos;
  }));
  EXPECT_EQ(host->window_infos()[0].scripts.size(), 5u);
  ASSERT_TRUE(host->close_window("main"));
  EXPECT_TRUE(live.closed_within(2s));
  EXPECT_NE(live.buffered().find("event: closed\ndata: null"), std::string::npos);
}

TEST_F(HeadlessHostTest, AppRoutesRunOffTheIoThreadsBehindTheSameChecks) {
  start({}, [&](HeadlessHost& h) {
    h.add_route(net::http::verb::post, "/hook/", [&](const net::Request& r) {
      // A hook may wait (closing a window runs its closing handler), so it must not
      // run on one of the two I/O threads: two waiting hooks would stop the host.
      std::this_thread::sleep_for(1s);
      return net::make_response(r, net::http::status::ok, "hooked:" + r.body(), "text/plain");
    });
  });
  RawClient slow_hook = client();
  ASSERT_TRUE(slow_hook.send(post("/hook/x", "b", auth())));
  RawClient second_hook = client();
  ASSERT_TRUE(second_hook.send(post("/hook/y", "c", auth())));
  // Both I/O threads would be blocked if hooks ran there; the bridge still answers.
  auto t0 = std::chrono::steady_clock::now();
  auto r = ask(get("/web_creator/index.html", auth()), 1s);
  ASSERT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 800ms);
  auto hooked = slow_hook.response();
  ASSERT_TRUE(hooked);
  EXPECT_EQ(hooked->body, "hooked:b");
  EXPECT_EQ(second_hook.response()->body, "hooked:c");
  // The same checks as every request.
  r = ask(post("/hook/x", "b", ""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  r = ask(post("/hook/x", "b", cookie() + "Origin: http://evil.example\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_THROW(host->add_route(net::http::verb::get, "/late",
                               [](const net::Request& q) {
                                 return net::make_response(q, net::http::status::ok);
                               }),
               std::logic_error);
}

// Dropped with a connection of every kind open and a call still running: no thread
// is left behind, nothing touches freed memory (the sanitizer builds run this).
TEST_F(HeadlessHostTest, DestroyedWithLiveConnectionsAndCallsInFlight) {
  start();
  RawClient idle = client();
  RawClient events = client();
  ASSERT_TRUE(events.send(get("/events/main", auth())));
  ASSERT_TRUE(read_events(
      events, [](const std::string& s) { return s.find(": connected") != std::string::npos; }));
  RawClient waiting = client();
  ASSERT_TRUE(waiting.send(post("/bridge/main/slow", "[]", auth())));
  WsClient w(host->port(), host->token());
  w.ws.write(boost::asio::buffer(std::string("{\"id\":1,\"op\":\"slow\",\"args\":[]}")));
  std::this_thread::sleep_for(100ms);  // both slow calls are running
  std::thread releaser([this] {
    std::this_thread::sleep_for(300ms);
    probe->release();
  });
  host.reset();
  releaser.join();
  EXPECT_TRUE(idle.closed_within(2s));
  EXPECT_TRUE(events.closed_within(2s));
  EXPECT_TRUE(waiting.closed_within(2s));
}

}  // namespace
}  // namespace karvelt
