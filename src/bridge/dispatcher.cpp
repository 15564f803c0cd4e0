#include "bridge/dispatcher.h"

namespace karvelt {
namespace {

BridgeReply failure(int status, const std::string& text) {
  return BridgeReply{status, dump_compact(json{{"error", text}})};
}

BridgeReply run(const BridgeObject* object, std::string_view window, const std::string& op,
                const json& args) {
  if (!object) return failure(404, "unknown window " + std::string(window));
  CallOutcome out = object->catalogue().call(op, args);
  switch (out.kind) {
    case CallOutcome::Kind::kOk: return BridgeReply{200, dump_compact(out.result)};
    case CallOutcome::Kind::kNotFound: return failure(404, out.error);
    case CallOutcome::Kind::kBadCall: return failure(422, out.error);
    case CallOutcome::Kind::kInternal: return failure(500, out.error);
  }
  return failure(500, op + ": unknown outcome");
}

}  // namespace

BridgeReply dispatch_call(const BridgeObject* object, std::string_view window, const std::string& op,
                          std::string_view args_json) {
  if (!object) return failure(404, "unknown window " + std::string(window));
  // An unknown operation answers 404 whatever its arguments look like.
  if (!object->catalogue().has(op)) return failure(404, "unknown operation " + op);
  json args;
  try {
    args = args_json.empty() ? json::array() : parse_json(std::string(args_json));
  } catch (const std::exception& e) {
    return failure(422, std::string("invalid JSON: ") + e.what());
  }
  return run(object, window, op, args);
}

bool parse_bridge_message(std::string_view text, BridgeMessage& out, BridgeReply& reply) {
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
  return "{\"id\":" + dump_compact(id) + ",\"status\":" + std::to_string(reply.status) +
         ",\"body\":" + reply.body + "}";
}

}  // namespace karvelt
