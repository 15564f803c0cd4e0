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

namespace karvelt {
namespace {

std::string nested_list(size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(Dispatcher, RefusesDeepArgumentsBeforeParsingThem) {
  testing_support::ProbeBridge probe;
  struct Case {
    size_t levels;  // of the whole argument list
    int status;
  } cases[] = {{2, 422 /* wrong type, but parsed */}, {256, 422}, {257, 422}, {100000, 422}};
  for (const Case& c : cases) {
    BridgeReply r = dispatch_call(&probe, "main", "echo", nested_list(c.levels));
    EXPECT_EQ(r.status, c.status) << c.levels;
    bool deep = r.body.find("nested deeper than 256 levels") != std::string::npos;
    EXPECT_EQ(deep, c.levels > kMaxBridgeDepth) << c.levels << " " << r.body;
  }
  // Brackets inside strings do not count.
  std::string text = "[\"" + std::string(1000, '[') + "\"]";
  EXPECT_EQ(dispatch_call(&probe, "main", "echo", text).status, 200);

  BridgeMessage m;
  BridgeReply r;
  std::string deep = R"({"id":9,"op":"echo","args":)" + nested_list(100000) + "}";
  EXPECT_FALSE(parse_bridge_message(deep, m, r));
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(m.id, 9);
}

TEST(Dispatcher, PeeksTheIdWithoutTheTree) {
  struct Case {
    std::string text;
    json id;
  } cases[] = {
      {R"({"id":5,"op":"x"})", 5},
      {R"({"op":"x","args":[{"id":1}],"id":"s"})", "s"},  // a nested "id" is not the message's
      {R"({"op":"x"})", nullptr},
      {R"({"id":{"a":1}})", nullptr},
      {"{not json", nullptr},
      {R"({"args":)" + nested_list(50000) + R"(,"id":7})", 7},
  };
  for (const Case& c : cases) EXPECT_EQ(peek_message_id(c.text), c.id) << c.text.substr(0, 60);
}

// A row that holds its result as JSON text: those bytes are the body, and a
// handler that answers nothing is the program's failure.
TEST(Dispatcher, TextRowsSendTheirBytes) {
  struct TextBridge : BridgeObject {
    Catalogue c;
    TextBridge() {
      auto bytes = std::make_shared<const std::string>(R"({"b":[1,2],"a":"ü"})");
      c.add_text("held", {}, [bytes](const Args&) { return bytes; });
      c.add_text("none", {}, [](const Args&) { return std::shared_ptr<const std::string>(); });
    }
    const Catalogue& catalogue() const override { return c; }
    std::string bridge_name() const override { return "Api"; }
  } bridge;
  BridgeReply r = dispatch_call(&bridge, "main", "held", "[]");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.text(), R"({"b":[1,2],"a":"ü"})");
  EXPECT_TRUE(r.body.empty());  // held, not copied
  EXPECT_EQ(reply_envelope(4, r), R"({"id":4,"status":200,"body":{"b":[1,2],"a":"ü"}})");
  EXPECT_EQ(dispatch_call(&bridge, "main", "held", "[1]").status, 422);
  EXPECT_EQ(dispatch_call(&bridge, "main", "none", "[]").status, 500);
}

}  // namespace
}  // namespace karvelt
