// The headless host answers the bridge's outcome table alike over POST and over its
// socket (the desktop window's transport is covered by the GUI tests).
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "../bridge/bridge_probe.h"
#include "platform/headless_host.h"
#include "platform/http_client.h"

namespace karvelt {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using testing_support::kOutcomeCases;
using testing_support::ProbeBridge;

// Sets up one window, "main", around the probe bridge. It is created before serving starts, so the
// first request already finds it.
class HeadlessBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    WindowSpec spec;
    spec.id = "main";
    spec.bridge = std::make_shared<ProbeBridge>();
    host.create_window(std::move(spec));
    host.start_serving();
  }
  // A host of its own for each test, on a free loopback port, dropped at the end.
  HeadlessHost host{HeadlessOptions{}};
};

// Over POST the operation is the last part of the path, the arguments are the raw body, and the
// outcome is the HTTP status itself.
TEST_F(HeadlessBridge, PostAnswersTheOutcomeTable) {
  for (const auto& c : kOutcomeCases) {
    HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(host.port()) + "/bridge/main/" + c.op;
    req.headers = {{"X-Karvelt-Token", host.token()}, {"Content-Type", "application/json"}};
    req.body = c.args;
    HttpResponse r = http_request(req);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, c.status) << c.op << " " << c.args << " -> " << r.body;
    EXPECT_TRUE(testing_support::body_matches(c, json::parse(r.body))) << r.body;
  }
}

TEST_F(HeadlessBridge, SocketAnswersTheOutcomeTable) {
  boost::asio::io_context ioc;
  tcp::resolver resolver(ioc);
  websocket::stream<tcp::socket> ws(ioc);
  boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(host.port())));
  const std::string origin = "http://127.0.0.1:" + std::to_string(host.port());
  // The decorator edits the upgrade request, so it has to be set before the handshake sends it.
  // The origin names the host's own address and port.
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    req.set(beast::http::field::origin, origin);
    req.set("X-Karvelt-Token", host.token());
  }));
  ws.handshake("127.0.0.1:" + std::to_string(host.port()), "/bridge/main");
  int id = 0;
  for (const auto& c : kOutcomeCases) {
    // The arguments are already JSON text and go in unquoted: op x with args [] gives
    // {"id":1,"op":"x","args":[]} in the first round.
    std::string msg =
        "{\"id\":" + std::to_string(++id) + ",\"op\":\"" + c.op + "\",\"args\":" + c.args + "}";
    ws.write(boost::asio::buffer(msg));
    // A new buffer each round, because read appends and an earlier reply left in front would spoil
    // the parse.
    beast::flat_buffer buf;
    ws.read(buf);
    json reply = json::parse(beast::buffers_to_string(buf.data()));
    // One write is followed by one read, so the echoed id must be that of the message just sent.
    EXPECT_EQ(reply["id"], id);
    // Here the status travels inside the reply's JSON next to the body, as the socket has no HTTP
    // status per message.
    EXPECT_EQ(reply["status"], c.status) << msg << " -> " << reply.dump();
    EXPECT_TRUE(testing_support::body_matches(c, reply["body"])) << reply.dump();
  }
  ws.close(websocket::close_code::normal);
}

}  // namespace
}  // namespace karvelt
