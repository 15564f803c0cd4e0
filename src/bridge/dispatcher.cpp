#include "bridge/dispatcher.h"

#include "common/log.h"

namespace karvelt {
namespace {

BridgeReply failure(int status, const std::string& text) {
  return BridgeReply{status, dump_compact(json{{"error", text}})};
}

BridgeReply too_deep() {
  return failure(422,
                 "arguments nested deeper than " + std::to_string(kMaxBridgeDepth) + " levels");
}

BridgeReply run(const BridgeObject* object, std::string_view window, const std::string& op,
                const json& args) {
  if (!object) return failure(404, "unknown window " + std::string(window));
  CallOutcome out = object->catalogue().call(op, args);
  switch (out.kind) {
    case CallOutcome::Kind::kOk:
      // A text row's bytes go out as they are: no tree, no serialisation.
      if (out.text) {
        BridgeReply r;
        r.shared = std::move(out.text);
        return r;
      }
      try {
        return BridgeReply{200, dump_compact(out.result)};
      } catch (const std::exception& e) {
        // A result read from a file too deep to dump, say.
        log_line("[API] " + op + " failed: " + e.what());
        return failure(500, op + ": " + e.what());
      }
    case CallOutcome::Kind::kNotFound:
      return failure(404, out.error);
    case CallOutcome::Kind::kBadCall:
      return failure(422, out.error);
    case CallOutcome::Kind::kInternal:
      return failure(500, out.error);
  }
  return failure(500, op + ": unknown outcome");
}

}  // namespace

BridgeReply dispatch_call(const BridgeObject* object, std::string_view window,
                          const std::string& op, std::string_view args_json) {
  if (!object) return failure(404, "unknown window " + std::string(window));
  // An unknown operation answers 404 whatever its arguments look like.
  if (!object->catalogue().has(op)) return failure(404, "unknown operation " + op);
  if (!json_text_depth_within(args_json, kMaxBridgeDepth)) return too_deep();
  json args;
  try {
    args = args_json.empty() ? json::array() : parse_json(std::string(args_json));
  } catch (const std::exception& e) {
    return failure(422, std::string("invalid JSON: ") + e.what());
  }
  return run(object, window, op, args);
}

bool parse_bridge_message(std::string_view text, BridgeMessage& out, BridgeReply& reply) {
  // The message object adds one level above the argument list.
  if (!json_text_depth_within(text, kMaxBridgeDepth + 1)) {
    out.id = peek_message_id(text);
    reply = too_deep();
    return false;
  }
  json m;
  try {
    m = parse_json(std::string(text));
  } catch (const std::exception& e) {
    reply = failure(422, std::string("invalid bridge message: ") + e.what());
    return false;
  }
  if (!m.is_object() || !m.contains("op") || !m["op"].is_string()) {
    if (m.is_object() && m.contains("id")) out.id = m["id"];
    reply = failure(422, "invalid bridge message: expected {\"op\": text, \"args\": list}");
    return false;
  }
  out.id = m.contains("id") ? m["id"] : json(nullptr);
  out.op = m["op"].get<std::string>();
  out.args = m.contains("args") ? std::move(m["args"]) : json::array();
  return true;
}

BridgeReply dispatch_message(const BridgeObject* object, std::string_view window,
                             const BridgeMessage& message) {
  if (object && !object->catalogue().has(message.op))
    return failure(404, "unknown operation " + message.op);
  return run(object, window, message.op, message.args);
}

std::string reply_envelope(const json& id, const BridgeReply& reply) {
  std::string head =
      "{\"id\":" + dump_compact(id) + ",\"status\":" + std::to_string(reply.status) + ",\"body\":";
  std::string_view body = reply.text();
  std::string out;
  out.reserve(head.size() + body.size() + 1);  // one copy of a large body, no more
  out += head;
  out += body;
  out += '}';
  return out;
}

namespace {

// Takes the value of the top-level "id" member and stops; everything else is skipped
// without being kept.
class IdPeek : public nlohmann::json_sax<json> {
 public:
  json id = nullptr;
  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  bool string(string_t& v) override { return scalar(v); }
  bool binary(binary_t&) override { return scalar(nullptr); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    want_ = depth_ == 1 && k == "id";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool scalar(json v) {
    if (want_ && depth_ == 1) {
      id = std::move(v);
      return false;  // found: stop reading
    }
    return true;
  }
  bool open() {
    want_ = false;  // a structured id is not one the page sent
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
  bool want_ = false;
};

}  // namespace

json peek_message_id(std::string_view text) {
  IdPeek peek;
  json::sax_parse(text.begin(), text.end(), &peek);
  return peek.id;
}

BridgeReply busy_reply() {
  return failure(503, "busy: too many calls are waiting; try again shortly");
}

}  // namespace karvelt
