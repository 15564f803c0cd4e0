// The bridge protocol, once for every transport (the desktop window's script
// messages, HTTP POST and the headless host's socket).
//
// A call names an operation and carries its arguments as a JSON array. The answer is
// a status and a JSON body:
//   200  the operation's result;
//   422  {"error"}: the call was malformed (arguments not a JSON array, a missing,
//        extra or wrongly typed argument, invalid JSON);
//   404  {"error"}: the window has no bridge object, or the object lacks the operation;
//   500  {"error"}: an exception escaped the handler (the program failed, not the
//        call); logged once with the operation's name.
#pragma once

#include <string>
#include <string_view>

#include "bridge/catalogue.h"
#include "common/json_io.h"

namespace karvelt {

struct BridgeReply {
  int status = 200;
  std::string body;  // JSON text
};

// Runs `op` of `object` (null: the window is unknown) with the arguments in
// `args_json` (empty: no arguments) on the calling thread.
BridgeReply dispatch_call(const BridgeObject* object, std::string_view window, const std::string& op,
                          std::string_view args_json);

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

}  // namespace karvelt
