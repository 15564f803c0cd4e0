// A small bridge object for transport tests: one operation per outcome kind.
#pragma once

#include <stdexcept>

#include "bridge/catalogue.h"
#include "common/json_io.h"

namespace karvelt::testing_support {

class ProbeBridge : public BridgeObject {
 public:
  ProbeBridge() {
    catalogue_.add("echo", {req("text", kText), opt("n", 1, kNumber)}, [](const Args& a) {
      return json::array({a[0], a[1]});
    });
    catalogue_.add("boom", {}, [](const Args&) -> json { throw std::runtime_error("disk gone"); });
  }
  const Catalogue& catalogue() const override { return catalogue_; }
  std::string bridge_name() const override { return "Probe"; }

 private:
  Catalogue catalogue_;
};

// One row of the outcome table every transport must answer alike.
struct OutcomeCase {
  const char* op;
  const char* args;  // JSON text
  int status;
  const char* body_fragment;  // found in the answer's body
};

inline const OutcomeCase kOutcomeCases[] = {
    {"echo", R"(["hi"])", 200, R"(["hi",1])"},
    {"echo", R"(["hi",2])", 200, R"(["hi",2])"},
    {"echo", R"([])", 422, "missing required argument: 'text'"},
    {"echo", R"([5])", 422, "argument 'text' must not be number"},
    {"echo", R"(["a",1,2])", 422, "takes 2 arguments but 3 were given"},
    {"echo", R"({"a":1})", 422, "arguments must be a JSON list"},
    {"nope", R"([])", 404, "unknown operation nope"},
    {"boom", R"([])", 500, "disk gone"},
};

// Whether an answer body matches the row: the exact result, or an error naming it.
inline bool body_matches(const OutcomeCase& c, const json& body) {
  if (c.status == 200) return body == json::parse(c.body_fragment);
  return body.is_object() && body.contains("error") && body["error"].is_string() &&
         body["error"].get<std::string>().find(c.body_fragment) != std::string::npos;
}

}  // namespace karvelt::testing_support
