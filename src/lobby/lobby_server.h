// The player lobby: an HTTP and Socket.IO server (on the network core) that serves
// the player page and exchanges lobby events with the players' browsers, the game
// master's broadcasts, DM notifications into the program's windows, and the ngrok
// tunnel that makes the lobby public.
//
// Creating a LobbyServer registers its routes and events and opens no port. The
// player map is guarded by one mutex; lists and maps are built under it, sends and
// script calls happen after it is released. Notifications go through one bounded
// queue drained by one thread, so no connection thread ever waits for a window.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json_io.h"
#include "lobby/socket_io.h"
#include "net/server.h"
#include "platform/host.h"

namespace karvelt {

class ChildProcess;

struct LobbyOptions {
  std::filesystem::path base_folder;  // holds templates/ and assets/
  std::string secret;                 // empty: 24 random bytes as hex
  unsigned short port = 5000;         // the tunnel's local port
  std::string ngrok_program = "ngrok";
  std::string ngrok_token;               // only ever in the agent's environment
  lobby::SioOptions sio;                 // Socket.IO's own defaults
  std::size_t max_notifications = 1000;  // waiting beyond: the oldest are dropped
  int tunnel_wait_ms = 15000;
};

class LobbyServer {
 public:
  explicit LobbyServer(LobbyOptions options);
  ~LobbyServer();
  LobbyServer(const LobbyServer&) = delete;
  LobbyServer& operator=(const LobbyServer&) = delete;

  // The window host notifications go to; without one they go nowhere.
  void attach_host(Host* host);

  // Binds 127.0.0.1:port (0: the system chooses) and serves, unless a server runs
  // already. Answers the bound port. Throws std::runtime_error when it cannot bind.
  unsigned short listen(unsigned short port);
  unsigned short listening_port() const;

  // The game master's side.
  void broadcast_text(const std::string& text);
  void send_whisper(const std::string& sid, const std::string& message);
  bool send_loot(const std::string& target_name, const json& item);
  void broadcast_image(const std::string& url);
  void broadcast_audio(const json& type, const std::string& file, const json& vol);
  void broadcast_volume(const json& vol);
  void broadcast_npc_speech(const std::string& text);
  void broadcast_effect(const json& target, const std::string& effect, const json& active);
  void broadcast_turn(const std::string& name);
  void notify_dm_windows(const std::string& message);
  void broadcast_player_list();
  // data:/http addresses unchanged, a file as a data URL; false when neither.
  bool send_image_to_lobby(const std::string& path_or_url);

  std::string start(const WindowId& main_window);
  bool stop();
  bool is_public() const;
  // Session id -> name (nlohmann objects keep their keys sorted).
  json connected_players() const;
  // In join order.
  std::vector<std::pair<std::string, std::string>> players() const;

  // The test hook: the local port `start` binds and tunnels.
  void set_port(unsigned short port);
  std::size_t notifications_waiting() const;

  // Used by the conformance mode as well.
  lobby::SioServer& sio() { return *sio_; }

 private:
  struct Notice {
    std::string script;
    const char* main_failure;
    const char* other_failure;
  };
  void on_join(const std::shared_ptr<lobby::SioSocket>& socket, const json& payload);
  void on_action(const json& payload);
  void on_disconnect(const std::shared_ptr<lobby::SioSocket>& socket);
  void post_notice(Notice notice);
  void drain();
  void run_notice(const Notice& notice);
  void stop_agent();
  void serve_file(const net::Exchange& ex, const std::filesystem::path& folder,
                  std::string_view raw);

  LobbyOptions options_;
  std::string secret_;
  std::shared_ptr<lobby::SioServer> sio_;
  net::Routes routes_;

  mutable std::mutex players_mu_;
  std::vector<std::pair<std::string, std::string>> players_;  // sid -> escaped name, join order

  std::mutex list_order_mu_;  // player lists go out in the order they were built
  mutable std::mutex server_mu_;
  std::unique_ptr<net::Server> server_;

  mutable std::mutex state_mu_;  // public state and the agent
  std::optional<std::string> public_url_;
  bool is_public_ = false;
  mutable std::mutex window_mu_;  // only the main window: start may hold state_mu_ for seconds
  std::optional<WindowId> main_window_;
  std::unique_ptr<ChildProcess> agent_;
  std::thread agent_reader_;

  std::atomic<Host*> host_{nullptr};
  mutable std::mutex notice_mu_;
  std::condition_variable notice_cv_;
  std::deque<Notice> notices_;
  bool notice_stop_ = false;
  bool drop_logged_ = false;
  std::thread notice_thread_;
};

// HTML-escaping of & < > " ' as the player page shows names and values.
std::string lobby_html_escape(std::string_view text);
// The text of a payload member: a text as it is, another value as JSON, missing "".
std::string lobby_member_text(const json& payload, const char* key);
// The player page's effect name for an effect id; unknown ids unchanged.
std::string lobby_effect_name(const std::string& id);
// "if(window.handleLobbyEvent) window.handleLobbyEvent(\"…\")"
std::string lobby_notification_script(const std::string& message);
// "if(window.updateDMPlayerList) window.updateDMPlayerList({…})" in join order.
std::string lobby_player_list_script(
    const std::vector<std::pair<std::string, std::string>>& players);

}  // namespace karvelt
