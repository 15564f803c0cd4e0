// The bridge protocol, once for every transport (the desktop window's script
// messages, HTTP POST and the headless host's socket).
//
// A call names an operation and carries its arguments as a JSON array. The answer is
// a status and a JSON body:
//   200  the operation's result;
//   422  {"error"}: the call was malformed (arguments not a JSON array, a missing,
//        extra or wrongly typed argument, invalid JSON, arguments nested deeper than
//        kMaxBridgeDepth: refused before a tree is built, so nothing deep is ever
//        stored or dumped);
//   404  {"error"}: the window has no bridge object, or the object lacks the operation;
//   500  {"error"}: an exception escaped the handler (the program failed, not the
//        call); logged once with the operation's name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "bridge/catalogue.h"
#include "common/json_io.h"

namespace karvelt {

// Nesting the arguments of a call may have, the argument list itself counting as
// one level. A statblock nests about eight.
inline constexpr std::size_t kMaxBridgeDepth = 256;

struct BridgeReply {
  int status = 200;
  std::string body;  // JSON text
  // Instead of `body`: JSON text held elsewhere (a text row's result), not copied.
  std::shared_ptr<const std::string> shared = nullptr;

  std::string_view text() const { return shared ? std::string_view(*shared) : body; }
};

// Runs `op` of `object` (null: the window is unknown) with the arguments in
// `args_json` (empty: no arguments) on the calling thread.
BridgeReply dispatch_call(const BridgeObject* object, std::string_view window,
                          const std::string& op, std::string_view args_json);

// A call in message form, as the socket and the desktop window send it:
// {"id": any, "op": text, "args": list}. The id travels back unchanged.
struct BridgeMessage {
  json id;
  std::string op;
  json args;
};

// Parses a message; on failure answers false and fills `reply` with the 422.
bool parse_bridge_message(std::string_view text, BridgeMessage& out, BridgeReply& reply);

// Runs a parsed message (see dispatch_call).
BridgeReply dispatch_message(const BridgeObject* object, std::string_view window,
                             const BridgeMessage& message);

// The answer of a message: {"id", "status", "body"}.
std::string reply_envelope(const json& id, const BridgeReply& reply);

// The id of a message without building its tree (no recursion, no allocation for
// the arguments); null when it has none or is not a message. For answering a call
// that is refused before it is parsed.
json peek_message_id(std::string_view text);

// 503 {"error"}: the call was not started because too many are waiting.
BridgeReply busy_reply();

}  // namespace karvelt
