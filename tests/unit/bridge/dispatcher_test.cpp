#include "bridge/dispatcher.h"

#include <gtest/gtest.h>

#include "bridge_probe.h"

namespace karvelt {
namespace {

using testing_support::kOutcomeCases;
using testing_support::ProbeBridge;

TEST(Dispatcher, MapsEveryOutcomeToItsStatus) {
  ProbeBridge probe;
  for (const auto& c : kOutcomeCases) {
    BridgeReply r = dispatch_call(&probe, "main", c.op, c.args);
    EXPECT_EQ(r.status, c.status) << c.op << " " << c.args << " -> " << r.body;
    EXPECT_NE(r.body.find(c.body_fragment), std::string::npos) << r.body;
    // Every body is JSON; failures carry {"error": text}.
    json body = json::parse(r.body);
    if (c.status != 200) {
      EXPECT_TRUE(body["error"].is_string()) << r.body;
    }
  }
}

TEST(Dispatcher, MalformedInputIsACallFailureNotACrash) {
  ProbeBridge probe;
  EXPECT_EQ(dispatch_call(&probe, "main", "echo", "[\"x\"").status, 422);
  EXPECT_EQ(dispatch_call(&probe, "main", "echo", "").status, 422);  // no args: 'text' missing
  EXPECT_EQ(dispatch_call(nullptr, "viewer-9", "echo", "[]").status, 404);

  BridgeMessage m;
  BridgeReply r;
  for (const char* bad : {"", "[]", "{\"args\":[]}", "{\"op\":5}", "{\"id\":3,\"op\":null}"}) {
    m = BridgeMessage{};
    EXPECT_FALSE(parse_bridge_message(bad, m, r)) << bad;
    EXPECT_EQ(r.status, 422) << bad;
  }
  // The id survives a refused message so the page can settle the right call.
  EXPECT_EQ(m.id, 3);
}

TEST(Dispatcher, MessageFormAnswersTheSameEnvelope) {
  ProbeBridge probe;
  for (const auto& c : kOutcomeCases) {
    std::string text = std::string(R"({"id":7,"op":")") + c.op + R"(","args":)" + c.args + "}";
    BridgeMessage m;
    BridgeReply r;
    ASSERT_TRUE(parse_bridge_message(text, m, r)) << text;
    r = dispatch_message(&probe, "main", m);
    json env = json::parse(reply_envelope(m.id, r));
    EXPECT_EQ(env["id"], 7);
    EXPECT_EQ(env["status"], c.status) << text;
    EXPECT_TRUE(testing_support::body_matches(c, env["body"])) << env.dump();
  }
}

}  // namespace
}  // namespace karvelt
