// The network core against a raw client: routing, checks before the body, limits,
// time-outs, connection cap, WebSocket and event streams, and a server that is
// dropped with every kind of connection still open.
#include "net/server.h"

#include <sys/resource.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "raw_client.h"

namespace karvelt::net {
namespace {

using testing_support::get_request;
using testing_support::post_request;
using testing_support::RawClient;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Exchanges and channels the routes hand out, for the test to answer or use later.
struct Held {
  // Guards the two vectors, which handlers fill while the test thread looks at them. The counters
  // are atomic and need no lock.
  std::mutex mu;
  std::vector<Exchange> exchanges;
  std::vector<Channel> channels;
  std::atomic<int> handled{0};
  std::atomic<int> ws_closed{0};

  size_t exchange_count() {
    std::lock_guard<std::mutex> lock(mu);
    return exchanges.size();
  }
  size_t channel_count() {
    std::lock_guard<std::mutex> lock(mu);
    return channels.size();
  }
};

// Offers one route for each behaviour the tests need: answering at once, answering later, never
// answering, throwing and streaming. A path ending in a slash matches as a prefix, others match
// exactly. The number after a POST handler is its body limit in bytes, so /echo/ refuses 1025.
Routes test_routes(const std::shared_ptr<Held>& held) {
  Routes r;
  r.add(http::verb::get, "/hello", [held](Exchange ex) {
    ++held->handled;
    ex.respond(make_response(ex.request(), http::status::ok, "hi", "text/plain"));
  });
  r.add(
      http::verb::post, "/echo/",
      [held](Exchange ex) {
        ++held->handled;
        ex.respond(make_response(ex.request(), http::status::ok, ex.request().body(), "text/plain"));
      },
      1024);
  r.add(
      http::verb::post, "/hold/",
      [held](Exchange ex) {
        std::lock_guard<std::mutex> lock(held->mu);
        // The stored copy keeps the request open after the handler returns, until a test calls
        // respond() on it.
        held->exchanges.push_back(ex);
      },
      1 << 20);
  r.add(http::verb::get, "/hold", [held](Exchange ex) {
    std::lock_guard<std::mutex> lock(held->mu);
    held->exchanges.push_back(ex);
  });
  // Returns without answering or keeping the exchange; the server must then answer 500 by itself.
  r.add(http::verb::get, "/drop", [](Exchange) {});
  r.add(http::verb::get, "/throw", [](Exchange) -> void { throw std::runtime_error("boom"); });
  r.add(http::verb::get, "/events", [held](Exchange ex) {
    Channel c = ex.open_event_stream();
    // This is sent before the channel is stored, so a client may read "first" while
    // channel_count() is still 0. Tests that use the channel wait for the count.
    c.send(format_event("first", "1"));
    std::lock_guard<std::mutex> lock(held->mu);
    held->channels.push_back(c);
  });
  r.add_websocket("/ws", [held](Exchange ex) {
    WebSocketHandlers h;
    // The WebSocket echo test goes past this limit with a message of 5000 bytes.
    h.message_limit = 4096;
    h.on_message = [](std::string m, const Channel& c) { c.send("echo:" + m); };
    h.on_close = [held] { ++held->ws_closed; };
    Channel c = ex.accept_websocket(std::move(h));
    std::lock_guard<std::mutex> lock(held->mu);
    held->channels.push_back(c);
  });
  // Runs ahead of the routing result: a denied request to an unknown path gets 403, not 404.
  // Answering nullopt lets the request go on.
  r.admit([](const RequestHead& head, const Route*) -> std::optional<Response> {
    if (head["X-Deny"] == "1") return error_response(head, http::status::forbidden, "denied");
    return std::nullopt;
  });
  return r;
}

// Short times let the stall tests end quickly. A test that needs silent connections to stay open
// must raise header_timeout or idle_timeout itself.
ServerOptions quick_options() {
  ServerOptions o;
  o.threads = 2;
  o.header_timeout = 400ms;
  o.idle_timeout = 400ms;
  o.body_timeout = 2s;
  o.write_timeout = 2s;
  o.event_keepalive = 200ms;
  return o;
}

class ServerTest : public ::testing::Test {
 protected:
  // Called by each test rather than by a SetUp, because several tests change the options first.
  void start(ServerOptions o = quick_options()) {
    server = std::make_unique<Server>(o, test_routes(held));
    server->start();
  }
  void TearDown() override {
    // The routes hold `held`; what it holds must go, or it would keep the core.
    std::lock_guard<std::mutex> lock(held->mu);
    held->exchanges.clear();
    held->channels.clear();
  }
  RawClient client() { return RawClient(server->port()); }
  template <class Pred>
  static bool eventually(Pred p, std::chrono::milliseconds limit = 3s) {
    // Server state changes on other threads, so tests poll for it instead of checking once. A
    // condition that already holds costs no wait, and one that fails is tried again every 5 ms.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!p()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Declared before `server`, so the server is destroyed first, while the test still has its own
  // reference to the records.
  std::shared_ptr<Held> held = std::make_shared<Held>();
  std::unique_ptr<Server> server;
};

TEST_F(ServerTest, RoutesByMethodAndPrefix) {
  start();
  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {get_request("/hello"), 200, "hi"},
      {get_request("/hello?x=1"), 200, "hi"},
      {"HEAD /hello HTTP/1.1\r\nHost: h\r\n\r\n", 200, ""},
      {post_request("/hello", ""), 405, R"({"error":"method not allowed"})"},
      {get_request("/hello/more"), 404, R"({"error":"not found"})"},  // exact route
      {get_request("/nothing"), 404, R"({"error":"not found"})"},
      {post_request("/echo/a/b", "abc"), 200, "abc"},  // prefix route
      {get_request("/echo/a"), 405, R"({"error":"method not allowed"})"},
      {get_request("/ws"), 404, R"({"error":"not found"})"},  // no upgrade: no WebSocket route
      {get_request("/drop"), 500, R"({"error":"the request got no answer"})"},
      {get_request("/throw"), 500, R"({"error":"internal error"})"},
      {get_request("/hello", "X-Deny: 1\r\n"), 403, R"({"error":"denied"})"},
      {get_request("/nothing", "X-Deny: 1\r\n"), 403, R"({"error":"denied"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient cl = client();
    ASSERT_TRUE(cl.send(c.request));
    // The HEAD answer declares a length of 2 but sends no body. Without the flag, response() would
    // wait for two bytes that do not come.
    auto r = cl.response(5s, c.request.rfind("HEAD", 0) == 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    if (c.request.rfind("HEAD", 0) == 0) {
      EXPECT_EQ(r->header("content-length"), "2");
    }
  }
}

TEST_F(ServerTest, KeepAliveServesRequestsInTurn) {
  start();
  RawClient cl = client();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(cl.send(post_request("/echo/", "n" + std::to_string(i))));
    auto r = cl.response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "n" + std::to_string(i));
  }
  // Two requests in one write: answered in order.
  ASSERT_TRUE(cl.send(post_request("/echo/", "a") + post_request("/echo/", "b")));
  // Both answers may arrive in one read; the first call then leaves the second answer in the
  // client's buffer.
  EXPECT_EQ(cl.response()->body, "a");
  EXPECT_EQ(cl.response()->body, "b");
}

// Refusals that must come before a single byte of the body is read: the client sends
// the head of a huge body and nothing more, and the answer still comes at once.
TEST_F(ServerTest, RefusesBeforeReadingTheBody) {
  ServerOptions o = quick_options();
  // This lies below the 1 MiB limit of /hold/, so the 5000 bytes declared there pass the route's
  // own limit and fail on the shared budget alone: 503 instead of 413.
  o.body_bytes_in_flight = 4096;
  start(o);
  struct Case {
    std::string head;
    int status;
  } cases[] = {
      {"POST /echo/ HTTP/1.1\r\nHost: h\r\nContent-Length: 1025\r\n\r\n", 413},
      {"POST /echo/ HTTP/1.1\r\nHost: h\r\nContent-Length: 250000000\r\n\r\n", 413},
      {"POST /echo/ HTTP/1.1\r\nHost: h\r\nX-Deny: 1\r\nContent-Length: 250000000\r\n\r\n", 403},
      {"POST /nowhere HTTP/1.1\r\nHost: h\r\nContent-Length: 250000000\r\n\r\n", 404},
      {"POST /hello HTTP/1.1\r\nHost: h\r\nContent-Length: 250000000\r\n\r\n", 405},
      {"POST /hold/ HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n", 503},  // past the in-flight budget
      {"GET /hello HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", 413},  // no body allowed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    RawClient cl = client();
    ASSERT_TRUE(cl.send(c.head));
    // One second is less than the 2 s body time-out, so a server that first waited for the body
    // would fail here.
    auto r = cl.response(1s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // The body was announced but not read, so on a kept connection its bytes would be taken for
    // the next request.
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(cl.closed_within(3s));
  }
  EXPECT_EQ(held->handled.load(), 0);
}

TEST_F(ServerTest, ChunkedBodyPastTheLimitEndsWith413) {
  start();
  RawClient cl = client();
  std::string chunk(600, 'x');
  char size[16];
  // Chunk sizes are hexadecimal: 600 is written as "258". Two chunks make 1200 bytes, past the
  // limit of 1024 although each one fits, and with no Content-Length the excess shows only while
  // reading.
  std::snprintf(size, sizeof size, "%zx", chunk.size());
  std::string req = "POST /echo/ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 2; ++i) req += std::string(size) + "\r\n" + chunk + "\r\n";
  req += "0\r\n\r\n";
  ASSERT_TRUE(cl.send(req));
  auto r = cl.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(held->handled.load(), 0);
}

TEST_F(ServerTest, ExpectContinueGetsGoAheadBeforeTheBody) {
  start();
  RawClient cl = client();
  ASSERT_TRUE(cl.send("POST /echo/ HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  // A 100 answer ends with its head, so this call returns before the body is sent and leaves the
  // final answer for the second call.
  auto cont = cl.response(1s);
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(cl.send("xyz"));
  auto r = cl.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "xyz");
}

TEST_F(ServerTest, MalformedOrHugeHeadsAreAnsweredAndClosed) {
  start();
  struct Case {
    std::string bytes;
    int status;
  } cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    RawClient cl = client();
    ASSERT_TRUE(cl.send(c.bytes));
    auto r = cl.response(2s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(cl.closed_within(2s));
  }
}

// Clients that stall are closed after their time-out; the time-outs are short here.
TEST_F(ServerTest, StalledClientsAreClosedAfterTheirTimeOut) {
  start();
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"silent from the start", ""},
      {"half a head", "GET /hello HTTP/1.1\r\nHost: h\r\n"},
      {"half a body", "POST /echo/ HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient cl = client();
    if (!c.bytes.empty()) {
      ASSERT_TRUE(cl.send(c.bytes));
    }
    auto t0 = std::chrono::steady_clock::now();
    // The longest time-out met here is the 2 s for a body. Waiting 4 s but allowing 3 s lets a
    // late close be told apart from none at all.
    EXPECT_TRUE(cl.closed_within(4s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  }
  // Idle after a request: closed after the idle time.
  RawClient cl = client();
  ASSERT_TRUE(cl.send(get_request("/hello")));
  ASSERT_TRUE(cl.response());
  EXPECT_TRUE(cl.closed_within(2s));
  // Also covers the stalled clients above: each of them must have left the server's count.
  EXPECT_TRUE(eventually([&] { return server->connection_count() == 0; }));
}

TEST_F(ServerTest, ConnectionsPastTheCapGet503AndAreClosed) {
  ServerOptions o = quick_options();
  o.max_connections = 4;
  // With the usual 400 ms the four silent clients could be closed before the fifth arrives, and
  // the cap would not be reached.
  o.header_timeout = 5s;
  start(o);
  std::vector<RawClient> idle;
  for (int i = 0; i < 4; ++i) idle.emplace_back(server->port());
  // connect() can succeed before the server has accepted the connection, so the count must reach 4
  // before the extra client comes.
  ASSERT_TRUE(eventually([&] { return server->connection_count() == 4; }));
  RawClient extra = client();
  // The extra client sends no request; the 503 comes unasked.
  auto r = extra.response(2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_TRUE(extra.closed_within(2s));
  idle.clear();  // room again
  ASSERT_TRUE(eventually([&] { return server->connection_count() == 0; }));
  RawClient again = client();
  ASSERT_TRUE(again.send(get_request("/hello")));
  EXPECT_EQ(again.response()->status, 200);
}

TEST_F(ServerTest, ManyIdleConnectionsNeedNoThreadsAndDoNotDelayOthers) {
  ServerOptions o = quick_options();
  // Keeps the first silent connections alive while the rest of the 1000 are still being opened.
  o.header_timeout = 20s;
  start(o);
  // Taken after start(), so the server's own threads are already counted; one thread per
  // connection would add 1000.
  const int threads_before = testing_support::thread_count();
  std::vector<RawClient> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.emplace_back(server->port());
    ASSERT_TRUE(idle.back().connected());
  }
  ASSERT_TRUE(eventually([&] { return server->connection_count() == 1000; }));
  EXPECT_EQ(testing_support::thread_count(), threads_before);
  auto t0 = std::chrono::steady_clock::now();
  RawClient cl = client();
  ASSERT_TRUE(cl.send(get_request("/hello")));
  auto r = cl.response(1s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST_F(ServerTest, AnswersFromOtherThreadsReachTheirRequest) {
  start();
  constexpr int kClients = 20;
  std::vector<RawClient> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(server->port());
    ASSERT_TRUE(clients.back().send(post_request("/hold/", std::to_string(i))));
  }
  // All 20 requests wait at once although the server runs two threads, so a held exchange must not
  // occupy a thread.
  ASSERT_TRUE(eventually([&] { return held->exchange_count() == kClients; }));
  std::vector<std::thread> answerers;
  {
    std::lock_guard<std::mutex> lock(held->mu);
    // Each thread gets its own copy of the exchange, so it does not depend on the vector once the
    // lock is released.
    for (Exchange& ex : held->exchanges)
      answerers.emplace_back([ex] {
        ex.respond(make_response(ex.request(), http::status::ok, "re:" + ex.request().body(), "text/plain"));
        ex.respond(make_response(ex.request(), http::status::ok, "twice", "text/plain"));  // ignored
      });
  }
  for (auto& t : answerers) t.join();
  for (int i = 0; i < kClients; ++i) {
    // Exchanges may have been stored in another order than the clients connected. The number in
    // the body proves that each answer went to the connection that asked.
    auto r = clients[i].response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "re:" + std::to_string(i));
  }
}

TEST_F(ServerTest, EventStreamSendsInOrderWithKeepAliveAndNoticesTheClientLeaving) {
  start();
  {
    // Lives in this inner block so that its destructor closes the socket at the end of it, which
    // is how the client leaves.
    RawClient cl = client();
    ASSERT_TRUE(cl.send(get_request("/events")));
    ASSERT_TRUE(cl.read_until([](const std::string& s) { return s.find("data: first\n\n") != std::string::npos; }, 2s));
    EXPECT_NE(cl.buffered().find("Content-Type: text/event-stream"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return held->channel_count() == 1; }));
    Channel c = held->channels[0];
    std::thread other([c] {
      for (int i = 2; i <= 50; ++i) c.send(format_event("n" + std::to_string(i), std::to_string(i)));
    });
    other.join();
    ASSERT_TRUE(cl.read_until([](const std::string& s) { return s.find("data: n50\n\n") != std::string::npos; }, 2s));
    // Each event must be found further on than the one before. Searching for the whole event up to
    // its blank line keeps "n2" from matching inside "n20".
    size_t prev = 0;
    for (int i = 2; i <= 50; ++i) {
      size_t at = cl.buffered().find("id: " + std::to_string(i) + "\ndata: n" + std::to_string(i) + "\n\n");
      ASSERT_NE(at, std::string::npos);
      EXPECT_GT(at, prev);
      prev = at;
    }
    // Quiet: a comment keeps the stream alive.
    ASSERT_TRUE(cl.read_until([](const std::string& s) { return s.find(": keep-alive") != std::string::npos; }, 2s));
    EXPECT_TRUE(c.open());
  }
  // The client has gone: the stream ends without anything being sent to it.
  Channel c = held->channels[0];
  EXPECT_TRUE(eventually([&] { return !c.open(); }));
  // A send after the close is refused with false, so a handler can notice that its client has
  // gone.
  EXPECT_FALSE(c.send("late"));
  EXPECT_TRUE(eventually([&] { return server->connection_count() == 0; }));
}

TEST_F(ServerTest, EventStreamCloseSendsWhatIsQueuedFirst) {
  start();
  RawClient cl = client();
  ASSERT_TRUE(cl.send(get_request("/events")));
  ASSERT_TRUE(eventually([&] { return held->channel_count() == 1; }));
  Channel c = held->channels[0];
  c.send(format_event("null", "", "closed"));
  // Called straight after send(), with no pause for the event to go out, so the queue has to be
  // emptied before the connection ends.
  c.close();
  EXPECT_TRUE(cl.closed_within(2s));
  EXPECT_NE(cl.buffered().find("event: closed\ndata: null\n\n"), std::string::npos);
}

// A synchronous WebSocket client from Beast, for the tests only.
struct WsClient {
  // Must stay declared before `ws`, which is built on it and has to be destroyed first.
  boost::asio::io_context ioc;
  websocket::stream<boost::asio::ip::tcp::socket> ws{ioc};
  explicit WsClient(unsigned short port, const std::string& target = "/ws") {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
    ws.next_layer().connect(ep);
    // This overload throws on failure, as does connect() above, so a refused upgrade fails the
    // test at construction.
    ws.handshake("127.0.0.1", target);
  }
  std::string read() {
    beast::flat_buffer b;
    ws.read(b);
    return beast::buffers_to_string(b.data());
  }
};

TEST_F(ServerTest, WebSocketEchoesAndTakesSendsFromOtherThreads) {
  start();
  WsClient w(server->port());
  // All ten messages are written before the first read, so the echoes must come back complete and
  // in order.
  for (int i = 0; i < 10; ++i) w.ws.write(boost::asio::buffer("m" + std::to_string(i)));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(w.read(), "echo:m" + std::to_string(i));
  ASSERT_TRUE(eventually([&] { return held->channel_count() == 1; }));
  Channel c = held->channels[0];
  std::thread([c] { c.send("pushed"); }).join();
  EXPECT_EQ(w.read(), "pushed");
  // Too long a message closes the socket.
  beast::error_code ec;
  // The error-code form keeps a failed write from throwing, as the server may close at any moment.
  // The read that follows is what has to fail.
  w.ws.write(boost::asio::buffer(std::string(5000, 'x')), ec);
  beast::flat_buffer b;
  w.ws.read(b, ec);
  EXPECT_TRUE(ec);
  EXPECT_TRUE(eventually([&] { return held->ws_closed.load() == 1; }));
}

TEST_F(ServerTest, WebSocketPeerThatDoesNotReadIsBoundedAndClosed) {
  ServerOptions o = quick_options();
  o.max_queued_messages = 64;
  start(o);
  WsClient w(server->port());
  ASSERT_TRUE(eventually([&] { return held->channel_count() == 1; }));
  Channel c = held->channels[0];
  // The loop offers up to 400 x 256 KiB, or 100 MiB, while 64 queued messages hold 16 MiB. It
  // stops early once the server has given the peer up.
  std::string big(256 * 1024, 'y');
  // Far more than the socket buffers hold; the client reads nothing.
  for (int i = 0; i < 400 && c.open(); ++i) c.send(big);
  EXPECT_TRUE(eventually([&] { return !c.open(); }, 5s));
}

// The server is dropped with connections of every kind still open, one request
// waiting for an answer that comes after the server has gone.
TEST_F(ServerTest, DestroyedWithLiveConnectionsOfEveryKind) {
  ServerOptions o = quick_options();
  // Both times are raised so that no connection is closed by a time-out before the server is
  // dropped.
  o.header_timeout = 30s;
  o.idle_timeout = 30s;
  start(o);
  RawClient idle = client();
  RawClient half_head = client();
  ASSERT_TRUE(half_head.send("GET /hello HTTP/1.1\r\nHo"));
  RawClient half_body = client();
  ASSERT_TRUE(half_body.send("POST /echo/ HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nab"));
  RawClient waiting = client();
  ASSERT_TRUE(waiting.send(get_request("/hold")));
  RawClient events = client();
  ASSERT_TRUE(events.send(get_request("/events")));
  WsClient ws(server->port());
  // The one exchange comes from /hold; the two channels come from /events and /ws.
  ASSERT_TRUE(eventually([&] { return held->exchange_count() == 1 && held->channel_count() == 2; }));
  ASSERT_EQ(server->connection_count(), 6u);

  auto t0 = std::chrono::steady_clock::now();
  // The 3 s allowed below are far less than the 30 s time-outs, so destruction cannot simply wait
  // for the clients to run into them.
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  for (RawClient* c : {&idle, &half_head, &half_body, &waiting, &events}) EXPECT_TRUE(c->closed_within(2s));
  // Late answers and sends from the handlers' side are dropped.
  std::lock_guard<std::mutex> lock(held->mu);
  // The thread works on its own copies, which are still valid objects although the server behind
  // them has been destroyed.
  std::thread late([ex = held->exchanges[0], chans = held->channels] {
    ex.respond(make_response(ex.request(), http::status::ok, "late"));
    for (const Channel& c : chans) {
      EXPECT_FALSE(c.send("late"));
      c.close();
    }
  });
  late.join();
  held->exchanges.clear();
  held->channels.clear();
}

TEST_F(ServerTest, StartsAndStopsRepeatedly) {
  for (int i = 0; i < 20; ++i) {
    start();
    RawClient cl = client();
    ASSERT_TRUE(cl.send(get_request("/hello")));
    ASSERT_TRUE(cl.response());
    server->stop();
    // The second call checks that stopping twice does no harm; the destructor then meets a server
    // that is already stopped.
    server->stop();
    server.reset();
  }
}

TEST_F(ServerTest, BindFailureIsAnErrorNotACrash) {
  start();
  ServerOptions o = quick_options();
  o.port = server->port();
  // Construction has to succeed even though the port is taken, because the error is expected from
  // start().
  Server second(o, Routes{});
  // reuse_address does not allow two listeners on one port.
  EXPECT_THROW(second.start(), std::runtime_error);
}

// Out of file descriptors: the accept loop backs off instead of spinning, and
// serves again once descriptors are free.
TEST_F(ServerTest, AcceptBacksOffWhenOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's vptr check opens a pipe to probe memory; with no descriptor left it
  // reports a false error. The plain build runs this test.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  start();
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // dup() gives the lowest free descriptor, so its number shows where free ones begin. With probe
  // at 10 the limit becomes 34 and leaves at most the numbers 10 to 33. Client and server ends
  // share this process, so 40 connections would need 80.
  int probe = ::dup(0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe + 24);
  ::close(probe);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<RawClient> clients;
  for (int i = 0; i < 40; ++i) clients.emplace_back(server->port());  // some fail: fine
  rusage before{}, after{};
  // RUSAGE_SELF sums the CPU time of all threads in the process, the server's included. One
  // spinning thread would use about 500000 microseconds during the sleep, well above the 150000
  // allowed.
  getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(500ms);
  getrusage(RUSAGE_SELF, &after);
  auto cpu_us = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
  };
  EXPECT_LT(cpu_us(after) - cpu_us(before), 150000) << "accept loop spins";
  clients.clear();
  // The limit holds for the whole process, so it must be put back for later tests. The CPU check
  // above is an EXPECT, which does not return early and skip this.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  std::optional<testing_support::RawResponse> r;
  // Each try opens a new connection, because an earlier one may fail or go unanswered while the
  // accept loop is still backing off.
  ASSERT_TRUE(eventually([&] {
    RawClient cl = client();
    if (!cl.send(get_request("/hello"))) return false;
    r = cl.response(500ms);
    return r.has_value();
  }));
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace karvelt::net
