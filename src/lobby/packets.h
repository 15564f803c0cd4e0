// Engine.IO 4 and Socket.IO 5 packets: what travels on the wire, taken apart without
// trusting it. Nothing here does I/O; the servers (lobby/engine_io.h,
// lobby/socket_io.h) and the fuzz targets use these functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_io.h"

namespace karvelt::lobby {

// ---- Engine.IO ----

enum class EioType : char {
  kOpen = '0',
  kClose = '1',
  kPing = '2',
  kPong = '3',
  kMessage = '4',
  kUpgrade = '5',
  kNoop = '6'
};

struct EioPacket {
  EioType type = EioType::kMessage;
  std::string data;     // the text after the type digit, or the raw bytes when binary
  bool binary = false;  // only message packets are binary
};

// A text frame of a WebSocket (or one piece of a polling body without its "b"
// form): a type digit and its data. nullopt when the type is unknown or empty.
std::optional<EioPacket> decode_eio_text(std::string_view text);

// A polling body: packets separated by U+001E; "b<base64>" is a binary message.
// nullopt when any piece is malformed.
std::optional<std::vector<EioPacket>> decode_eio_payload(std::string_view body);

// One packet as a text frame (binary packets are sent as binary frames, raw).
std::string encode_eio_text(const EioPacket& packet);
// Packets joined for a polling answer.
std::string encode_eio_payload(const std::vector<EioPacket>& packets);

// ---- Socket.IO ----

enum class SioType : int {
  kConnect = 0,
  kDisconnect,
  kEvent,
  kAck,
  kConnectError,
  kBinaryEvent,
  kBinaryAck
};

struct SioPacket {
  SioType type = SioType::kEvent;
  std::string nsp = "/";
  std::optional<std::uint64_t> id;  // ack id
  json data;                        // null: no data; binary attachments as json::binary
  std::size_t attachments = 0;      // while decoding: binary packets still to come
};

// Nesting deeper than this is refused before anything is parsed.
inline constexpr std::size_t kMaxPacketJsonDepth = 32;

// The text part of a packet. nullopt for anything malformed: unknown type, a bad
// attachment count, a namespace without its comma, data that is not JSON or too
// deep, an event that is not a list starting with its name, a CONNECT whose data is
// not an object, an ACK that is not a list.
std::optional<SioPacket> decode_sio(std::string_view text);

// Puts the binary attachments (in order) in place of their placeholders. False
// when a placeholder names no attachment.
bool attach_binaries(SioPacket& packet, std::vector<std::string> buffers);

// The text part followed by each binary attachment: packets whose data holds
// json::binary values become BINARY_EVENT / BINARY_ACK with placeholders.
std::vector<std::string> encode_sio(const SioPacket& packet);

}  // namespace karvelt::lobby
