// The catalogue of a bridge object: one row per operation, in declaration order,
// with its parameters and their defaults, and the handler.
//
// Call rules that hold for every row:
//   - arguments come as a JSON array, taken by position;
//   - trailing parameters with a default may be left out; extra arguments fail;
//   - a missing required argument, or one whose JSON type the row does not accept,
//     fails the call itself (CallOutcome::kBadCall) and nothing else;
//   - a handler answers its documented result and catches its own failures; an
//     exception that still escapes is an internal failure (kInternal, logged once
//     with the operation's name), never a crash.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_io.h"

namespace karvelt {

// Accepted JSON types of a parameter, as a bit set.
enum ArgType : uint32_t {
  kText = 1u << 0,
  kNumber = 1u << 1,  // integer or float
  kBool = 1u << 2,
  kObject = 1u << 3,
  kList = 1u << 4,
  kNull = 1u << 5,
  kAny = kText | kNumber | kBool | kObject | kList | kNull,
};

struct Param {
  std::string name;
  uint32_t types = kAny;
  std::optional<json> default_value;  // set: the argument may be left out
};

// The checked arguments of one call: every parameter present, defaults filled in.
class Args {
 public:
  explicit Args(std::vector<json> values) : values_(std::move(values)) {}
  const json& operator[](size_t i) const { return values_.at(i); }
  size_t size() const { return values_.size(); }
  std::string text(size_t i) const { return values_.at(i).get<std::string>(); }
  // A text parameter that also accepts null: null reads as "".
  std::string text_or_empty(size_t i) const;

 private:
  std::vector<json> values_;
};

using Handler = std::function<json(const Args&)>;
// A handler that answers its result as JSON text it already holds (a cache of a
// large result): the bridge sends those bytes instead of serialising a tree.
using TextHandler = std::function<std::shared_ptr<const std::string>(const Args&)>;

// Which lane of the bridge executor a row runs on (bridge/call_executor.h). Slow:
// the row waits on the network, a model or the user (AI, downloads, ZIP export, file
// dialogs), so quick calls never queue behind it.
enum class Lane { kQuick, kSlow };

struct Operation {
  std::string name;
  std::vector<Param> params;
  Handler handler;           // set unless text_handler is
  TextHandler text_handler;  // set for rows added with add_text()
  Lane lane = Lane::kQuick;
};

struct CallOutcome {
  enum class Kind { kOk, kNotFound, kBadCall, kInternal };
  Kind kind = Kind::kOk;
  json result;                              // kOk
  std::shared_ptr<const std::string> text;  // kOk of a text row: the result as JSON text
  std::string error;  // otherwise: what was wrong with the call, or what failed
};

class Catalogue {
 public:
  // Appends a row. REQUIRES: name not yet present; only trailing params have defaults.
  Catalogue& add(std::string name, std::vector<Param> params, Handler handler);
  // A row whose handler answers JSON text (never null).
  Catalogue& add_text(std::string name, std::vector<Param> params, TextHandler handler);

  // Puts existing rows on the slow lane. REQUIRES: every name is a row.
  Catalogue& run_slow(std::initializer_list<std::string_view> names);
  Lane lane_of(const std::string& name) const;  // kQuick for an unknown name

  bool has(const std::string& name) const;
  std::vector<std::string> names() const;  // declaration order
  const Operation* find(const std::string& name) const;

  // Checks `args` (must be a JSON array) against the row and runs its handler on the
  // calling thread.
  CallOutcome call(const std::string& name, const json& args) const;

 private:
  std::vector<Operation> ops_;
};

// What a window's bridge is: a named object with a catalogue.
class BridgeObject {
 public:
  virtual ~BridgeObject() = default;
  virtual const Catalogue& catalogue() const = 0;
  virtual std::string bridge_name() const = 0;  // "Api" or "ViewerApi"
};

// Shorthands for the tables.
Param req(std::string name, uint32_t types = kAny);
Param opt(std::string name, json default_value, uint32_t types = kAny);

}  // namespace karvelt
