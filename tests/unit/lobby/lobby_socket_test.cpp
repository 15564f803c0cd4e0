// The lobby on a real socket with a bare protocol client: loot and whispers reach
// exactly their player, a flood of actions with a fast heartbeat keeps the server
// answering (this test also runs under ThreadSanitizer: make tsan TSAN_TESTS=Lobby).
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "lobby/lobby_server.h"

namespace karvelt {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// One Socket.IO client over a WebSocket, answering pings.
class Player {
 public:
  explicit Player(unsigned short port) {
    ws_.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1", "/socket.io/?EIO=4&transport=websocket");
    std::string open = read();
    EXPECT_EQ(open[0], '0');
    send("40");
    std::string connect = next_message();
    EXPECT_EQ(connect.rfind("0{\"sid\":\"", 0), 0u) << connect;
    sid_ = json::parse(connect.substr(1))["sid"].get<std::string>();
  }
  void send(const std::string& text) { ws_.write(boost::asio::buffer(text)); }
  void emit(const std::string& event, const json& data) {
    send("42" + json::array({event, data}).dump());
  }
  std::string read() {
    beast::flat_buffer b;
    ws_.read(b);
    return beast::buffers_to_string(b.data());
  }
  // The next Engine.IO message packet, pings answered on the way.
  std::string next_message() {
    for (;;) {
      std::string m = read();
      if (m == "2") {
        send("3");
        continue;
      }
      if (!m.empty() && m[0] == '4') return m.substr(1);
    }
  }
  // The next event of that name (others skipped): its first argument.
  json next_event(const std::string& name) {
    for (;;) {
      std::string m = next_message();
      if (m.rfind("2[", 0) != 0) continue;
      json j = json::parse(m.substr(1));
      if (j[0] == name) return j.size() > 1 ? j[1] : json();
    }
  }
  const std::string& sid() const { return sid_; }

 private:
  boost::asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  std::string sid_;
};

TEST(LobbySockets, LootAndWhispersReachTheirPlayerOnly) {
  LobbyOptions o;
  o.sio.engine.ping_interval = std::chrono::milliseconds(50);
  o.sio.engine.ping_timeout = std::chrono::milliseconds(2000);
  LobbyServer lobby(o);
  unsigned short port = lobby.listen(0);
  Player anna(port);
  anna.emit("join_game", {{"name", "Anna"}});
  EXPECT_EQ(anna.next_event("update_player_list")["players"], json::array({"Anna"}));
  Player bo(port);
  bo.emit("join_game", {{"name", "Bo"}});
  EXPECT_EQ(bo.next_event("update_player_list")["players"], json::array({"Anna", "Bo"}));
  EXPECT_EQ(anna.next_event("update_player_list")["players"], json::array({"Anna", "Bo"}));

  json item{{"name", "Heiltrank"}, {"rarity", "common"}};
  EXPECT_TRUE(lobby.send_loot("anna", item));  // without regard to case
  EXPECT_FALSE(lobby.send_loot("Cleo", item));
  lobby.send_whisper(bo.sid(), "psst");
  lobby.broadcast_text("alle");
  // Each sees its own event before the broadcast that followed, and nothing else.
  EXPECT_EQ(anna.next_message(),
            R"(2["receive_item",{"item":{"name":"Heiltrank","rarity":"common"}}])");
  EXPECT_EQ(anna.next_message(), R"(2["dm_message",{"msg":"alle"}])");
  EXPECT_EQ(bo.next_message(), R"(2["whisper",{"msg":"psst"}])");
  EXPECT_EQ(bo.next_message(), R"(2["dm_message",{"msg":"alle"}])");
  EXPECT_EQ(lobby.connected_players(), (json{{anna.sid(), "Anna"}, {bo.sid(), "Bo"}}));
}

TEST(LobbySockets, AFloodOfActionsWithAFastHeartbeat) {
  LobbyOptions o;
  o.sio.engine.ping_interval = std::chrono::milliseconds(5);
  o.sio.engine.ping_timeout = std::chrono::milliseconds(2000);
  LobbyServer lobby(o);
  unsigned short port = lobby.listen(0);
  Player a(port), b(port);
  constexpr int kActions = 300;
  std::thread flood([&] {
    for (int i = 0; i < kActions; ++i) a.emit("player_action", {{"name", "A"}, {"val", i}});
  });
  for (int i = 0; i < kActions; ++i) {
    json e = b.next_event("public_log");
    ASSERT_EQ(e["msg"], "\U0001F3B2 <b>A</b>: " + std::to_string(i));
  }
  flood.join();
  // Still answering: a new player gets in.
  Player c(port);
  c.emit("join_game", {{"name", "C"}});
  EXPECT_EQ(c.next_event("update_player_list")["players"], json::array({"C"}));
}

}  // namespace
}  // namespace karvelt
