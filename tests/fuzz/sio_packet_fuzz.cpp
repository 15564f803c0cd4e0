// libFuzzer target: Socket.IO packets from a peer, with attachments taken from the
// rest of the input. Decoding never throws; what decodes encodes without throwing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lobby/packets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t split = input.find('\n');
  std::string_view head = input.substr(0, split);
  auto packet = karvelt::lobby::decode_sio(head);
  if (!packet) return 0;
  std::vector<std::string> buffers;
  if (split != std::string_view::npos) {
    std::string_view rest = input.substr(split + 1);
    for (std::size_t i = 0; i < packet->attachments && !rest.empty(); ++i) {
      std::size_t n = rest.size() < 8 ? rest.size() : 8;
      buffers.emplace_back(rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }
  if (karvelt::lobby::attach_binaries(*packet, std::move(buffers)))
    karvelt::lobby::encode_sio(*packet);
  return 0;
}
