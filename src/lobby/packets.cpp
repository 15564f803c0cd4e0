/*
 * Turns Engine.IO and Socket.IO wire text into packet structs and back, holding no state of its
 * own. Incoming text passes through the Engine.IO decoders first, and the data of a message packet
 * is then what decode_sio takes apart. A binary event arrives in pieces: decode_sio reports how
 * many attachments are due, and once the caller has collected them attach_binaries puts them into
 * the JSON. Encoding runs the other way, with encode_sio swapping binary values for placeholders
 * and returning their bytes as separate parts. Malformed input is reported through an empty
 * optional or false.
 */
#include "lobby/packets.h"

#include <stdexcept>

#include "common/base64.h"
#include "common/json_io.h"

namespace karvelt::lobby {
namespace {

constexpr char kSeparator = '\x1e';
constexpr std::size_t kMaxAttachments = 256;

bool is_eio_type(char c) { return c >= '0' && c <= '6'; }

// Standard Base64 with its padding, nothing else (a lenient decoder would take
// stray characters for data).
bool is_strict_base64(std::string_view s) {
  if (s.size() % 4 != 0) return false;
  std::size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  for (std::size_t i = 0; i < s.size() - pad; ++i) {
    char c = s[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// Replaces json::binary values by placeholders, collecting their bytes in order.
void take_binaries(json& node, std::vector<std::string>& out) {
  if (node.is_binary()) {
    const auto& bytes = node.get_binary();
    // The bytes are copied before node is overwritten, because the assignment destroys the value
    // they refer to. The index is taken after the append, so the first binary gets num 0.
    out.emplace_back(bytes.begin(), bytes.end());
    node = json{{"_placeholder", true}, {"num", out.size() - 1}};
  } else if (node.is_array() || node.is_object()) {
    for (auto& child : node) take_binaries(child, out);
  }
}

bool put_binaries(json& node, std::vector<std::string>& buffers) {
  if (node.is_object()) {
    auto ph = node.find("_placeholder");
    if (ph != node.end() && ph->is_boolean() && ph->get<bool>()) {
      auto num = node.find("num");
      // The parser stores whole numbers from zero up as unsigned, so -1 and 1.0 are refused here
      // and the bound check below needs no sign test.
      if (num == node.end() || !num->is_number_unsigned()) return false;
      auto n = num->get<std::uint64_t>();
      if (n >= buffers.size()) return false;
      // Copied, not moved, so two placeholders with the same num both receive the bytes.
      const std::string& b = buffers[n];
      node = json::binary(std::vector<std::uint8_t>(b.begin(), b.end()));
      return true;
    }
  }
  if (node.is_array() || node.is_object()) {
    for (auto& child : node)
      if (!put_binaries(child, buffers)) return false;
  }
  return true;
}

}  // namespace

std::optional<EioPacket> decode_eio_text(std::string_view text) {
  if (text.empty() || !is_eio_type(text[0])) return std::nullopt;
  return EioPacket{static_cast<EioType>(text[0]), std::string(text.substr(1)), false};
}

// One bad piece refuses the whole body. "4hi", U+001E, "2" gives a message "hi" and a ping; an
// empty body or a trailing separator leaves an empty piece, which decode_eio_text rejects.
std::optional<std::vector<EioPacket>> decode_eio_payload(std::string_view body) {
  std::vector<EioPacket> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = body.find(kSeparator, pos);
    std::string_view piece =
        body.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!piece.empty() && piece[0] == 'b') {
      EioPacket p{EioType::kMessage, {}, true};
      if (!is_strict_base64(piece.substr(1))) return std::nullopt;
      try {
        p.data = base64_decode_lenient(piece.substr(1));
      } catch (const std::exception&) {
        return std::nullopt;
      }
      out.push_back(std::move(p));
    } else {
      auto p = decode_eio_text(piece);
      if (!p) return std::nullopt;
      out.push_back(std::move(*p));
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

std::string encode_eio_text(const EioPacket& packet) {
  std::string out(1, static_cast<char>(packet.type));
  out += packet.data;
  return out;
}

std::string encode_eio_payload(const std::vector<EioPacket>& packets) {
  std::string out;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (i) out.push_back(kSeparator);
    if (packets[i].binary) {
      out.push_back('b');
      out += base64_encode(packets[i].data);
    } else {
      out += encode_eio_text(packets[i]);
    }
  }
  return out;
}

// Reads the fields in their fixed order: type, attachment count with "-", namespace, ack id, JSON.
// "51-/a,7[...]" is a binary event with one attachment, namespace /a and id 7.
std::optional<SioPacket> decode_sio(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
  SioPacket p;
  p.type = static_cast<SioType>(text[0] - '0');
  std::size_t i = 1;
  if (p.type == SioType::kBinaryEvent || p.type == SioType::kBinaryAck) {
    std::size_t start = i, n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      n = n * 10 + static_cast<std::size_t>(text[i] - '0');
      // Checked after each digit, so a long run of digits stops before n can overflow; 256 is
      // still accepted.
      if (n > kMaxAttachments) return std::nullopt;
      ++i;
    }
    if (i == start || i >= text.size() || text[i] != '-') return std::nullopt;
    ++i;
    p.attachments = n;
  }
  if (i < text.size() && text[i] == '/') {
    std::size_t comma = text.find(',', i);
    if (comma == std::string_view::npos) {
      // Without a comma the rest of the text is the namespace: "0/chat" is a CONNECT to /chat with
      // no data.
      p.nsp = std::string(text.substr(i));
      i = text.size();
    } else {
      p.nsp = std::string(text.substr(i, comma - i));
      i = comma + 1;
    }
  }
  if (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    std::uint64_t id = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (++digits > 15) return std::nullopt;  // beyond what a JS number holds exactly
      id = id * 10 + static_cast<std::uint64_t>(text[i] - '0');
      ++i;
    }
    p.id = id;
  }
  std::string_view rest = text.substr(i);
  if (!rest.empty()) {
    // The limit also bounds the recursion of put_binaries, which later walks this data.
    if (!json_text_depth_within(rest, kMaxPacketJsonDepth)) return std::nullopt;
    p.data = json::parse(rest, nullptr, false);
    if (p.data.is_discarded()) return std::nullopt;
  }
  const bool has = !rest.empty();
  switch (p.type) {
    case SioType::kConnect:
      if (has && !p.data.is_object()) return std::nullopt;
      break;
    case SioType::kDisconnect:
      if (has) return std::nullopt;
      break;
    case SioType::kConnectError:
      if (!has || !(p.data.is_object() || p.data.is_string())) return std::nullopt;
      break;
    case SioType::kEvent:
    case SioType::kBinaryEvent:
      // The order matters: data[0] may only be read once the value is known to be a non-empty
      // array. Later code takes the event name from it without checking again.
      if (!p.data.is_array() || p.data.empty() || !p.data[0].is_string()) return std::nullopt;
      break;
    case SioType::kAck:
    case SioType::kBinaryAck:
      if (!p.data.is_array() || !p.id) return std::nullopt;
      break;
  }
  return p;
}

// On success the packet becomes a plain event or ack. On failure the type and count stay, but some
// placeholders may already be replaced, so the packet should be dropped. Buffers that no
// placeholder names are ignored.
bool attach_binaries(SioPacket& packet, std::vector<std::string> buffers) {
  if (!put_binaries(packet.data, buffers)) return false;
  packet.attachments = 0;
  if (packet.type == SioType::kBinaryEvent) packet.type = SioType::kEvent;
  if (packet.type == SioType::kBinaryAck) packet.type = SioType::kAck;
  return true;
}

std::vector<std::string> encode_sio(const SioPacket& packet) {
  std::vector<std::string> out(1);
  json data = packet.data;
  std::vector<std::string> buffers;
  take_binaries(data, buffers);
  SioType type = packet.type;
  // The type depends on what take_binaries found, so callers set kEvent or kAck and need not look
  // for binaries themselves.
  if (!buffers.empty() && type == SioType::kEvent) type = SioType::kBinaryEvent;
  if (!buffers.empty() && type == SioType::kAck) type = SioType::kBinaryAck;
  std::string& head = out[0];
  head.push_back(static_cast<char>('0' + static_cast<int>(type)));
  if (type == SioType::kBinaryEvent || type == SioType::kBinaryAck) {
    head += std::to_string(buffers.size());
    head.push_back('-');
  }
  if (packet.nsp != "/") {
    head += packet.nsp;
    head.push_back(',');
  }
  if (packet.id) head += std::to_string(*packet.id);
  // Invalid UTF-8 is replaced, since dump would otherwise throw on it.
  if (!data.is_null()) head += data.dump(-1, ' ', false, json::error_handler_t::replace);
  // Appending can move the strings of out, so head must not be used from here on.
  for (auto& b : buffers) out.push_back(std::move(b));
  return out;
}

}  // namespace karvelt::lobby
