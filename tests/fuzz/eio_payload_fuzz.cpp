// libFuzzer target: Engine.IO polling bodies and text frames from a peer. Whatever
// decodes must encode again and decode to the same packets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lobby/packets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  karvelt::lobby::decode_eio_text(input);
  auto packets = karvelt::lobby::decode_eio_payload(input);
  if (packets) {
    auto again = karvelt::lobby::decode_eio_payload(karvelt::lobby::encode_eio_payload(*packets));
    if (!again || again->size() != packets->size()) std::abort();
    for (std::size_t i = 0; i < packets->size(); ++i)
      if ((*again)[i].data != (*packets)[i].data || (*again)[i].type != (*packets)[i].type)
        std::abort();
  }
  return 0;
}
