/*
 * Keeps the table of operations a bridge object offers and carries out calls against it.
 * Registration rejects inconsistent rows with a logic_error; call then finds the row, checks the
 * arguments by position, fills in defaults and runs the handler. Bad input, an unknown name and a
 * failing handler come back as different kinds of CallOutcome, not as exceptions. The lane stored
 * with a row does not affect call; it is there for whoever schedules the work.
 */
#include "bridge/catalogue.h"

#include <algorithm>
#include <stdexcept>

#include "common/log.h"

namespace karvelt {

// Meant for parameters that also allow null: a value that is not a string gives "". An index past
// the end throws.
std::string Args::text_or_empty(size_t i) const {
  const json& v = values_.at(i);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// An absent default is what marks a parameter as required.
Param req(std::string name, uint32_t types) { return Param{std::move(name), types, std::nullopt}; }

// A default of JSON null still counts as a default, so such a parameter may be left out and
// arrives as null.
Param opt(std::string name, json default_value, uint32_t types) {
  return Param{std::move(name), types, std::move(default_value)};
}

Catalogue& Catalogue::add(std::string name, std::vector<Param> params, Handler handler) {
  if (has(name)) throw std::logic_error("duplicate bridge operation " + name);
  // Arguments are matched by position, so a required parameter behind an optional one would force
  // callers to pass the optional one too.
  bool seen_default = false;
  for (const Param& p : params) {
    if (p.default_value)
      seen_default = true;
    else if (seen_default)
      throw std::logic_error("required parameter after a default in " + name);
  }
  Operation op;
  op.name = std::move(name);
  op.params = std::move(params);
  op.handler = std::move(handler);
  ops_.push_back(std::move(op));
  return *this;
}

Catalogue& Catalogue::add_text(std::string name, std::vector<Param> params, TextHandler handler) {
  // Uses add for the same checks, with an empty handler, and then sets text_handler on the row
  // just appended. This relies on add putting new rows at the end.
  add(std::move(name), std::move(params), Handler());
  ops_.back().text_handler = std::move(handler);
  return *this;
}

// Rows must be registered first. If a name is unknown, the names before it in the list have
// already been marked when this throws.
Catalogue& Catalogue::run_slow(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto it = std::find_if(ops_.begin(), ops_.end(),
                           [&](const Operation& op) { return op.name == name; });
    if (it == ops_.end())
      throw std::logic_error("no bridge operation " + std::string(name) + " to run slow");
    it->lane = Lane::kSlow;
  }
  return *this;
}

Lane Catalogue::lane_of(const std::string& name) const {
  const Operation* op = find(name);
  // An unknown name gets the quick lane, where call then reports it as not found.
  return op ? op->lane : Lane::kQuick;
}

bool Catalogue::has(const std::string& name) const { return find(name) != nullptr; }

// The pointer refers to the row inside ops_ and is good only while that row stays in place.
const Operation* Catalogue::find(const std::string& name) const {
  for (const Operation& op : ops_)
    if (op.name == name) return &op;
  return nullptr;
}

std::vector<std::string> Catalogue::names() const {
  std::vector<std::string> out;
  out.reserve(ops_.size());
  for (const Operation& op : ops_) out.push_back(op.name);
  return out;
}

namespace {

// Gives a single type bit. Integers and fractions share kNumber, but a boolean does not pass as a
// number. Kinds without a bit give 0, which matches no parameter.
uint32_t type_of(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return kText;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return kNumber;
    case json::value_t::boolean:
      return kBool;
    case json::value_t::object:
      return kObject;
    case json::value_t::array:
      return kList;
    case json::value_t::null:
      return kNull;
    default:
      return 0;
  }
}

const char* type_name(uint32_t t) {
  switch (t) {
    case kText:
      return "text";
    case kNumber:
      return "number";
    case kBool:
      return "boolean";
    case kObject:
      return "object";
    case kList:
      return "list";
    case kNull:
      return "null";
    default:
      return "value";
  }
}

CallOutcome bad_call(std::string error) {
  CallOutcome out;
  out.kind = CallOutcome::Kind::kBadCall;
  out.error = std::move(error);
  return out;
}

// A handler that let an exception escape: the program failed, not the call. Logged
// here, once, with the operation's name.
CallOutcome internal_failure(const std::string& name, const std::string& what) {
  log_line("[API] " + name + " failed: " + what);
  CallOutcome out;
  out.kind = CallOutcome::Kind::kInternal;
  out.error = name + ": " + what;
  return out;
}

}  // namespace

CallOutcome Catalogue::call(const std::string& name, const json& args) const {
  const Operation* op = find(name);
  if (!op) {
    CallOutcome out;
    out.kind = CallOutcome::Kind::kNotFound;
    out.error = "unknown operation " + name;
    return out;
  }
  if (!args.is_array()) return bad_call(name + ": arguments must be a JSON list");
  // Checked before the loop, which walks the parameters and would otherwise silently ignore
  // surplus arguments.
  if (args.size() > op->params.size())
    return bad_call(name + "() takes " + std::to_string(op->params.size()) + " arguments but " +
                    std::to_string(args.size()) + " were given");
  std::vector<json> values;
  values.reserve(op->params.size());
  for (size_t i = 0; i < op->params.size(); ++i) {
    const Param& p = op->params[i];
    if (i < args.size()) {
      uint32_t t = type_of(args[i]);
      // types is a set of bits: with kObject | kNull, a null passes and a string is refused as
      // "must not be text".
      if ((t & p.types) == 0)
        return bad_call(name + "(): argument '" + p.name + "' must not be " + type_name(t));
      values.push_back(args[i]);
    } else if (p.default_value) {
      // The handler thus receives one value per parameter, however few the caller sent. Defaults
      // skip the type check.
      values.push_back(*p.default_value);
    } else {
      return bad_call(name + "() missing required argument: '" + p.name + "'");
    }
  }
  // Argument checks are finished here, so whatever is caught below came from running the handler
  // and counts as an internal failure, not a bad call.
  try {
    CallOutcome out;
    if (op->text_handler) {
      out.text = op->text_handler(Args(std::move(values)));
      // A text handler that returns nothing has failed; without this test the outcome would look
      // like a success with no text.
      if (!out.text) return internal_failure(name, "no result");
    } else {
      out.result = op->handler(Args(std::move(values)));
    }
    return out;
  } catch (const std::exception& e) {
    return internal_failure(name, e.what());
  } catch (...) {
    return internal_failure(name, "internal error");
  }
}

}  // namespace karvelt
