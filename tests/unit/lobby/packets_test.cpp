// Engine.IO and Socket.IO packets as they travel: decoding what a peer sends without
// trusting it, and encoding what the server sends, attachments included.
#include "lobby/packets.h"

#include <gtest/gtest.h>

namespace karvelt::lobby {
namespace {

// The separator sits at the end of its own literal because a hex escape swallows following hex
// digits: "\x1e" directly followed by 2, b or 4 would be read as one longer escape. A leading 'b'
// marks base64 instead of a type digit, so "bAQID" must come out as the three bytes 1, 2, 3 with
// the binary flag set. The last record checks that multi-byte text passes through untouched.
TEST(EioPackets, PayloadsSplitAtTheRecordSeparator) {
  auto p = decode_eio_payload(
      "4hello\x1e"
      "2\x1e"
      "bAQID\x1e"
      "4Grüße 🎲");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 4u);
  EXPECT_EQ((*p)[0].type, EioType::kMessage);
  EXPECT_EQ((*p)[0].data, "hello");
  EXPECT_EQ((*p)[1].type, EioType::kPing);
  EXPECT_TRUE((*p)[2].binary);
  EXPECT_EQ((*p)[2].data, std::string("\x01\x02\x03"));
  EXPECT_EQ((*p)[3].data, "Grüße 🎲");
  // Encoding gives back the same body.
  EXPECT_EQ(encode_eio_payload(*p),
            "4hello\x1e"
            "2\x1e"
            "bAQID\x1e"
            "4Grüße 🎲");
}

// One bad record spoils the whole payload: "4ok" followed by a separator starts with a good
// packet, but the separator leaves an empty record behind it. The same holds for an empty record
// in the middle.
TEST(EioPackets, MalformedPayloadsAreRefused) {
  for (const char* bad : {"", "abc", "7", "4ok\x1e",
                          "4ok\x1e\x1e"
                          "2",
                          "b!!!", "9x"}) {
    EXPECT_FALSE(decode_eio_payload(bad)) << bad;
  }
  // This decodes a single packet without splitting. "6" is the highest type digit accepted, as "7"
  // is refused above.
  EXPECT_FALSE(decode_eio_text(""));
  EXPECT_FALSE(decode_eio_text("x"));
  EXPECT_TRUE(decode_eio_text("6"));
}

// One wire text and the fields it must decode to. The parts come in a fixed order: type digit,
// attachment count with '-', namespace with ',', id, JSON.
struct SioCase {
  const char* wire;
  SioType type;
  const char* nsp;
  std::optional<std::uint64_t> id;
  const char* data;  // JSON, or nullptr for none
  std::size_t attachments;
};

TEST(SioPackets, DecodesEveryForm) {
  // The type is a single digit, so in "213[..." the 2 is the type and 13 the id. In
  // "62-/custom,9[..." type 6 is followed by two attachments, the namespace and id 9. A missing
  // namespace decodes as "/".
  const SioCase cases[] = {
      {"0", SioType::kConnect, "/", std::nullopt, nullptr, 0},
      {"0{\"token\":\"x\"}", SioType::kConnect, "/", std::nullopt, R"({"token":"x"})", 0},
      {"0/custom,", SioType::kConnect, "/custom", std::nullopt, nullptr, 0},
      {"0/custom", SioType::kConnect, "/custom", std::nullopt, nullptr, 0},
      {"1", SioType::kDisconnect, "/", std::nullopt, nullptr, 0},
      {"1/custom,", SioType::kDisconnect, "/custom", std::nullopt, nullptr, 0},
      {"2[\"join_game\",{\"name\":\"Anna\"}]", SioType::kEvent, "/", std::nullopt,
       R"(["join_game",{"name":"Anna"}])", 0},
      {"2/custom,12[\"e\"]", SioType::kEvent, "/custom", 12, R"(["e"])", 0},
      {"213[\"e\",1]", SioType::kEvent, "/", 13, R"(["e",1])", 0},
      {"37[\"ok\"]", SioType::kAck, "/", 7, R"(["ok"])", 0},
      {"51-[\"m\",{\"_placeholder\":true,\"num\":0}]", SioType::kBinaryEvent, "/", std::nullopt,
       R"(["m",{"_placeholder":true,"num":0}])", 1},
      {"62-/custom,9[{\"_placeholder\":true,\"num\":0},{\"_placeholder\":true,\"num\":1}]",
       SioType::kBinaryAck, "/custom", 9,
       R"([{"_placeholder":true,"num":0},{"_placeholder":true,"num":1}])", 2},
      {"4{\"message\":\"nope\"}", SioType::kConnectError, "/", std::nullopt,
       R"({"message":"nope"})", 0},
  };
  for (const auto& c : cases) {
    auto p = decode_sio(c.wire);
    ASSERT_TRUE(p) << c.wire;
    EXPECT_EQ(p->type, c.type) << c.wire;
    EXPECT_EQ(p->nsp, c.nsp) << c.wire;
    EXPECT_EQ(p->id, c.id) << c.wire;
    // A packet without data must hold a null json, which differs from an empty array or object.
    EXPECT_EQ(p->data, c.data ? json::parse(c.data) : json()) << c.wire;
    EXPECT_EQ(p->attachments, c.attachments) << c.wire;
  }
}

TEST(SioPackets, MalformedFormsAreRefused) {
  // With the 100 closing brackets added below, this is well-formed JSON, so syntax is not what
  // gets it refused.
  std::string deep(100, '[');
  for (const std::string& bad : std::vector<std::string>{
           "",
           "abc",
           "7",
           "9[\"e\"]",  // unknown types
           "2{}",
           "2abc[\"e\"]",
           "2[]",
           "2[1]",
           "2\"e\"",  // events that are no list with a name
           "0[1]",
           "0\"x\"",  // CONNECT data that is no object
           "1{}",     // DISCONNECT with data
           "3[1]",
           "31{}",  // ACK without id or list
           "5[\"e\"]",
           "5x-[\"e\"]",
           "51[\"e\"]",
           "5999-[\"e\"]",              // bad attachment counts
           "21234567890123456[\"e\"]",  // an id beyond a JS number
           "2[\"e\",",
           "2" + deep + "\"e\"" + std::string(100, ']'),  // broken and too deep
       }) {
    EXPECT_FALSE(decode_sio(bad)) << bad;
  }
}

// The placeholders carry their numbers in reverse order of appearance, so the test can tell lookup
// by "num" from lookup by position.
TEST(SioPackets, AttachmentsGoInPlaceAndBackOut) {
  auto p =
      decode_sio(R"(52-["m",{"a":{"_placeholder":true,"num":1}},{"_placeholder":true,"num":0}])");
  ASSERT_TRUE(p);
  // Number 1, under "a", takes "xyz", and number 0 takes the two bytes. The explicit length keeps
  // the leading zero byte, which would otherwise end the string. Filling the placeholders also
  // turns the packet from a binary event into a plain one.
  ASSERT_TRUE(attach_binaries(*p, {std::string("\x00\x01", 2), "xyz"}));
  EXPECT_EQ(p->type, SioType::kEvent);
  EXPECT_TRUE(p->data[1]["a"].is_binary());
  EXPECT_TRUE(p->data[2].is_binary());

  // Encoding numbers the attachments afresh as it meets them: "a" comes first and becomes 0, so
  // "xyz" is now sent first. The binary values alone bring back type 5 and the count.
  auto parts = encode_sio(*p);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0],
            R"(52-["m",{"a":{"_placeholder":true,"num":0}},{"_placeholder":true,"num":1}])");
  EXPECT_EQ(parts[1], "xyz");
  EXPECT_EQ(parts[2], std::string("\x00\x01", 2));

  // A placeholder naming no attachment is refused.
  auto q = decode_sio(R"(51-["m",{"_placeholder":true,"num":3}])");
  // Decoding accepts number 3 with one announced attachment; the range is checked when the
  // binaries are attached.
  ASSERT_TRUE(q);
  EXPECT_FALSE(attach_binaries(*q, {"a"}));
}

TEST(SioPackets, EncodesNamespacesIdsAndText) {
  SioPacket ack;
  ack.type = SioType::kAck;
  ack.nsp = "/custom";
  ack.id = 42;
  ack.data = json::array({"Grüße 🎲 <b>"});
  EXPECT_EQ(encode_sio(ack), std::vector<std::string>{"3/custom,42[\"Grüße 🎲 <b>\"]"});
  SioPacket connect;
  connect.type = SioType::kConnect;
  connect.data = json{{"sid", "abc"}};
  EXPECT_EQ(encode_sio(connect), std::vector<std::string>{R"(0{"sid":"abc"})"});
  SioPacket err;
  err.type = SioType::kConnectError;
  err.nsp = "/random";
  err.data = json{{"message", "Invalid namespace"}};
  EXPECT_EQ(encode_sio(err),
            std::vector<std::string>{R"(4/random,{"message":"Invalid namespace"})"});
}

}  // namespace
}  // namespace karvelt::lobby
