#include "bridge/catalogue.h"

#include <gtest/gtest.h>

namespace karvelt {
namespace {

Catalogue sample() {
  Catalogue c;
  c.add("echo",
        {req("text", kText), opt("lang", "de", kText), opt("history", nullptr, kList | kNull)},
        [](const Args& a) {
          return json::array({a[0], a[1], a[2]});
        });
  c.add("boom", {}, [](const Args&) -> json { throw std::runtime_error("disk gone"); });
  return c;
}

TEST(Catalogue, FillsTrailingDefaults) {
  CallOutcome out = sample().call("echo", json::array({"x"}));
  ASSERT_EQ(out.kind, CallOutcome::Kind::kOk);
  EXPECT_EQ(out.result, json::parse(R"(["x","de",null])"));
  out = sample().call("echo", json::array({"x", "en", json::array()}));
  EXPECT_EQ(out.result, json::parse(R"(["x","en",[]])"));
}

TEST(Catalogue, RejectsBadCallsOnly) {
  struct Case {
    const char* args;
    const char* fragment;
  };
  for (const Case& c : {Case{"[]", "missing required argument: 'text'"},
                        Case{"[5]", "argument 'text' must not be number"},
                        Case{"[\"x\", null]", "argument 'lang' must not be null"},
                        Case{"[\"x\", \"de\", {}]", "argument 'history' must not be object"},
                        Case{"[\"x\", \"de\", null, 1]", "takes 3 arguments but 4 were given"},
                        Case{"{}", "arguments must be a JSON list"}}) {
    CallOutcome out = sample().call("echo", json::parse(c.args));
    EXPECT_EQ(out.kind, CallOutcome::Kind::kBadCall) << c.args;
    EXPECT_NE(out.error.find(c.fragment), std::string::npos) << out.error;
  }
}

TEST(Catalogue, UnknownOperationAndEscapedExceptions) {
  Catalogue c = sample();
  EXPECT_EQ(c.call("nope", json::array()).kind, CallOutcome::Kind::kNotFound);
  CallOutcome out = c.call("boom", json::array());
  EXPECT_EQ(out.kind, CallOutcome::Kind::kInternal);
  EXPECT_NE(out.error.find("disk gone"), std::string::npos);
}

TEST(Catalogue, KeepsDeclarationOrderAndRefusesBadTables) {
  Catalogue c = sample();
  EXPECT_EQ(c.names(), (std::vector<std::string>{"echo", "boom"}));
  EXPECT_THROW(c.add("echo", {}, [](const Args&) { return json(); }), std::logic_error);
  EXPECT_THROW(c.add("bad", {opt("a", 1), req("b")}, [](const Args&) { return json(); }),
               std::logic_error);
}

}  // namespace
}  // namespace karvelt
