/*
 * Serves the player page with its files, relays Socket.IO events between players and the game
 * master, and runs an ngrok agent for a public address. Player events enter through handlers set
 * in the constructor, change the player list under its mutex and go out again as broadcasts.
 * Messages for the game master's windows become scripts in a bounded queue that one background
 * thread feeds to the host, so network threads don't wait for a window. Each area of state has its
 * own mutex; where they nest, the tunnel's is taken before the server's and the window's, and the
 * list-order mutex before the players' and the notices'.
 */
#include "lobby/lobby_server.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "bridge/script_literal.h"
#include "common/base64.h"
#include "common/log.h"
#include "common/random_token.h"
#include "common/text.h"
#include "net/url.h"
#include "platform/process.h"

namespace karvelt {
namespace fs = std::filesystem;
namespace http = boost::beast::http;
using lobby::SioSocket;

// Works in a single pass, so the ampersands it writes are not escaped again: "<b>" becomes
// "&lt;b&gt;". Applying it twice would turn "&lt;" into "&amp;lt;".
std::string lobby_html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Strings come back without quotes and other values as compact JSON, so 17 gives "17" and true
// gives "true". A payload that is no object, a missing key and null all give "". Invalid UTF-8
// inside a dumped value is replaced instead of throwing.
std::string lobby_member_text(const json& payload, const char* key) {
  if (!payload.is_object()) return "";
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

// Several conditions share one effect: "cond_frightened" and "cond_paralyzed" both give "stun". An
// id outside the table is returned unchanged.
std::string lobby_effect_name(const std::string& id) {
  static const std::pair<const char*, const char*> kEffects[] = {
      {"cond_poisoned", "poison"}, {"cond_blind", "blind"},  {"cond_frightened", "stun"},
      {"cond_charmed", "charm"},   {"cond_stunned", "stun"}, {"cond_paralyzed", "stun"},
      {"low_hp", "blood"},         {"fire", "fire"},         {"ice", "ice"},
  };
  for (const auto& [from, to] : kEffects)
    if (id == from) return to;
  return id;
}

// The message is embedded as a JavaScript string literal, so quotes in it can't end the string
// early. The leading test makes the script do nothing in a window that lacks the handler.
std::string lobby_notification_script(const std::string& message) {
  return "if(window.handleLobbyEvent) window.handleLobbyEvent(" + js_ascii_string_literal(message) +
         ")";
}

// Builds an object literal from session id to name, such as {"a1": "Ann", "b2": "Bob"}. An empty
// list gives {}, so a window also learns that the last player has left.
std::string lobby_player_list_script(
    const std::vector<std::pair<std::string, std::string>>& players) {
  std::string map = "{";
  for (std::size_t i = 0; i < players.size(); ++i) {
    if (i) map += ", ";
    map += js_ascii_string_literal(players[i].first) + ": " +
           js_ascii_string_literal(players[i].second);
  }
  map += "}";
  return "if(window.updateDMPlayerList) window.updateDMPlayerList(" + map + ")";
}

// All routes are registered here, before listen() hands the table to the network server. The
// handlers capture this, so the destructor has to stop the server and shut down Socket.IO while
// the members still exist.
LobbyServer::LobbyServer(LobbyOptions options) : options_(std::move(options)) {
  secret_ = options_.secret.empty() ? random_hex(24) : options_.secret;
  std::map<std::string, lobby::SioNamespace> namespaces;
  lobby::SioNamespace main;
  main.on_event = [this](const std::shared_ptr<SioSocket>& socket, const std::string& event,
                         const json& args, std::optional<std::uint64_t>) {
    // Only the first argument counts. With no arguments the payload is an empty object, so a join
    // is then refused for its empty name.
    json payload = args.empty() ? json::object() : args[0];
    if (event == "join_game")
      on_join(socket, payload);
    else if (event == "player_action")
      on_action(payload);
  };
  main.on_disconnect = [this](const std::shared_ptr<SioSocket>& socket, const std::string&) {
    on_disconnect(socket);
  };
  namespaces["/"] = std::move(main);
  sio_ = lobby::SioServer::create(options_.sio, std::move(namespaces));

  sio_->add_routes(routes_);
  const fs::path base = options_.base_folder;
  routes_.add(http::verb::get, "/", [this, base](net::Exchange ex) {
    // "/" is the route table's catch-all: only the bare root is the page.
    if (ex.target().path != "/")
      return ex.respond(net::make_response(ex.request(), http::status::not_found, "Not Found",
                                           "text/plain; charset=utf-8"));
    serve_file(ex, base / "templates", "lobby_player.html");
  });
  routes_.add(http::verb::get, "/sounds/", [this, base](net::Exchange ex) {
    // Cuts the route's prefix off, so "/sounds/door.mp3" looks up "door.mp3" below the sounds
    // folder.
    serve_file(ex, base / "assets" / "sounds",
               ex.target().path.substr(std::string_view("/sounds/").size()));
  });
  routes_.add(http::verb::get, "/assets/", [this, base](net::Exchange ex) {
    serve_file(ex, base / "assets", ex.target().path.substr(std::string_view("/assets/").size()));
  });
}

// The notice thread ends first, and notices still queued are dropped. Handlers may go on running
// until the server stops, but the stop flag stays set, so post_notice can't start a new thread.
// The server is moved out under its lock and stopped after the lock is released.
LobbyServer::~LobbyServer() {
  {
    std::lock_guard<std::mutex> lock(notice_mu_);
    // Set under the mutex; otherwise drain() could test the flag, miss the notification and sleep
    // on while the join below waits for it.
    notice_stop_ = true;
  }
  notice_cv_.notify_all();
  if (notice_thread_.joinable()) notice_thread_.join();
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    stop_agent();
  }
  std::unique_ptr<net::Server> server;
  {
    std::lock_guard<std::mutex> lock(server_mu_);
    server = std::move(server_);
  }
  if (server) server->stop();
  sio_->shutdown();
}

// A path that contained_path rejects, something that isn't a regular file and a failed read all
// get the same 404.
void LobbyServer::serve_file(const net::Exchange& ex, const fs::path& folder,
                             std::string_view raw) {
  const auto& req = ex.request();
  auto file = net::contained_path(folder, raw);
  std::error_code ec;
  if (!file || !fs::is_regular_file(*file, ec)) {
    return ex.respond(
        net::make_response(req, http::status::not_found, "Not Found", "text/plain; charset=utf-8"));
  }
  std::string body;
  // The file can vanish or turn out unreadable after the check above, so the read needs its own
  // failure path.
  try {
    body = read_file_bytes(*file);
  } catch (const std::exception&) {
    return ex.respond(
        net::make_response(req, http::status::not_found, "Not Found", "text/plain; charset=utf-8"));
  }
  ex.respond(net::make_response(req, http::status::ok, std::move(body), net::mime_type(*file)));
}

// The pointer is not owned, and run_notice uses it for a whole round of windows, so the host must
// outlive that round. A null host makes post_notice drop its notices.
void LobbyServer::attach_host(Host* host) { host_.store(host); }

// Calling it again returns the port already bound and ignores the argument. An exception from
// start() passes to the caller and leaves server_ empty, so a later call can try again.
unsigned short LobbyServer::listen(unsigned short port) {
  std::lock_guard<std::mutex> lock(server_mu_);
  if (server_) return server_->port();
  net::ServerOptions o;
  o.address = "127.0.0.1";
  o.port = port;
  o.threads = 3;
  o.max_connections = 1024;
  // 64 << 20 is 67,108,864 bytes, or 64 MiB.
  o.body_bytes_in_flight = 64ull << 20;
  auto server = std::make_unique<net::Server>(o, routes_);
  server->start();
  server_ = std::move(server);
  return server_->port();
}

// Returns 0 while no server is listening.
unsigned short LobbyServer::listening_port() const {
  std::lock_guard<std::mutex> lock(server_mu_);
  return server_ ? server_->port() : 0;
}

// ---- events from the players ----

void LobbyServer::on_join(const std::shared_ptr<SioSocket>& socket, const json& payload) {
  // Trimming comes first, so a name of blanks counts as empty. The name is stored in escaped form,
  // and the player list, the notices and send_loot all work with that form.
  std::string name = lobby_html_escape(trim(lobby_member_text(payload, "name")));
  if (name.empty()) {
    socket->emit("error", json::array({json{{"msg", "Name darf nicht leer sein."}}}));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(players_mu_);
    bool found = false;
    // A second join on the same socket renames the player in place, so a session id appears once
    // and keeps its position.
    for (auto& [sid, stored] : players_)
      if (sid == socket->id()) {
        stored = name;
        found = true;
      }
    if (!found) players_.emplace_back(socket->id(), name);
  }
  // players_mu_ has to be released by now: broadcast_player_list() locks it again through
  // players(), and a std::mutex locked twice by one thread deadlocks.
  broadcast_player_list();
  notify_dm_windows("\U0001F44B " + name + " ist beigetreten.");
}

void LobbyServer::on_action(const json& payload) {
  // Both values are escaped because the log message carries markup. Name "Ann" with the number 17
  // is logged as "<b>Ann</b>: 17" after the die symbol.
  std::string name = lobby_html_escape(lobby_member_text(payload, "name"));
  std::string val = lobby_html_escape(lobby_member_text(payload, "val"));
  sio_->broadcast("/", "public_log",
                  json::array({json{{"msg", "\U0001F3B2 <b>" + name + "</b>: " + val}}}));
  notify_dm_windows(name + " würfelt: " + val);
}

void LobbyServer::on_disconnect(const std::shared_ptr<SioSocket>& socket) {
  std::optional<std::string> name;
  {
    std::lock_guard<std::mutex> lock(players_mu_);
    for (auto it = players_.begin(); it != players_.end(); ++it)
      if (it->first == socket->id()) {
        name = it->second;
        players_.erase(it);
        break;
      }
  }
  // A socket that never joined has no entry, so its leaving is not announced.
  if (!name) return;
  broadcast_player_list();
  notify_dm_windows("\U0001F6AA " + *name + " hat verlassen.");
}

// ---- the game master's side ----

void LobbyServer::broadcast_text(const std::string& text) {
  sio_->broadcast("/", "dm_message", json::array({json{{"msg", text}}}));
  notify_dm_windows("\U0001F451 DM: " + text);
}

void LobbyServer::send_whisper(const std::string& sid, const std::string& message) {
  // The whisper is sent whether or not the id is in the player list; the lookup below serves just
  // the name in the notice, with "Unbekannt" as fallback.
  sio_->send_to("/", sid, "whisper", json::array({json{{"msg", message}}}));
  std::string target = "Unbekannt";
  {
    std::lock_guard<std::mutex> lock(players_mu_);
    for (const auto& [id, name] : players_)
      if (id == sid) {
        target = name;
        break;
      }
  }
  notify_dm_windows("\U0001F441\uFE0F an " + target + ": " + message);
}

// Compares lower-cased names against the stored, already escaped form. If two players share a
// name, the one who joined first gets the item. With no match it returns false and sends nothing.
bool LobbyServer::send_loot(const std::string& target_name, const json& item) {
  std::optional<std::pair<std::string, std::string>> target;
  const std::string wanted = to_lower(target_name);
  {
    std::lock_guard<std::mutex> lock(players_mu_);
    for (const auto& p : players_)
      if (to_lower(p.second) == wanted) {
        // Copies the entry, so the id and name stay valid after unlocking even if the player
        // leaves meanwhile.
        target = p;
        break;
      }
  }
  if (!target) return false;
  std::string item_name = lobby_member_text(item, "name");
  log_line("[LOBBY] Sende Loot '" + item_name + "' an " + target->second);
  sio_->send_to("/", target->first, "receive_item", json::array({json{{"item", item}}}));
  notify_dm_windows("\U0001F381 " + item_name + " an " + target->second + " übergeben.");
  return true;
}

void LobbyServer::broadcast_image(const std::string& url) {
  sio_->broadcast("/", "show_image", json::array({json{{"url", url}}}));
}

// The "/sounds/" prefix matches the route added in the constructor, so players fetch the file from
// this same server. The type and volume pass through as given.
void LobbyServer::broadcast_audio(const json& type, const std::string& file, const json& vol) {
  sio_->broadcast("/", "play_audio",
                  json::array({json{{"type", type}, {"url", "/sounds/" + file}, {"vol", vol}}}));
}

void LobbyServer::broadcast_volume(const json& vol) {
  sio_->broadcast("/", "volume_change", json::array({json{{"vol", vol}}}));
}

void LobbyServer::broadcast_npc_speech(const std::string& text) {
  sio_->broadcast("/", "npc_speak", json::array({json{{"text", text}}}));
}

// The effect name goes out unchanged; lobby_effect_name is not applied here.
void LobbyServer::broadcast_effect(const json& target, const std::string& effect,
                                   const json& active) {
  sio_->broadcast("/", "apply_effect",
                  json::array({json{{"target", target}, {"effect", effect}, {"active", active}}}));
}

void LobbyServer::broadcast_turn(const std::string& name) {
  sio_->broadcast("/", "turn_update", json::array({json{{"active_name", name}}}));
  notify_dm_windows("\u2694\uFE0F Zug: " + name);
}

void LobbyServer::broadcast_player_list() {
  // Joins and leaves on different connection threads each send a list; the one
  // built last must also be queued last, or a stale list could arrive after the
  // complete one. Queueing does not wait for any peer, so the hold is short.
  std::lock_guard<std::mutex> order(list_order_mu_);
  std::vector<std::pair<std::string, std::string>> copy = players();
  // Players receive names alone, in list order; the session ids go just to the host's windows, as
  // the keys of the script's map.
  json names = json::array();
  for (const auto& p : copy) names.push_back(p.second);
  sio_->broadcast("/", "update_player_list", json::array({json{{"players", names}}}));
  post_notice(Notice{lobby_player_list_script(copy),
                     "[LOBBY] Player List Fehler: ", "[LOBBY] Broadcast PL Fehler: "});
}

void LobbyServer::notify_dm_windows(const std::string& message) {
  post_notice(Notice{lobby_notification_script(message),
                     "[LOBBY] DM Window Fehler: ", "[LOBBY] Broadcast Fehler: "});
}

// A value starting with "data:" or "http" (so "https" too) is passed on as it is. Anything else is
// taken as a local path and sent inline as a base64 data URL, so players need no route to that
// file. An empty or missing path returns false.
bool LobbyServer::send_image_to_lobby(const std::string& value) {
  if (value.rfind("data:", 0) == 0 || value.rfind("http", 0) == 0) {
    broadcast_image(value);
    return true;
  }
  fs::path file(value);
  std::error_code ec;
  if (value.empty() || !fs::exists(file, ec)) return false;
  std::string mime = net::mime_type(file);
  // Gives a file of unknown type an image type, so the data URL isn't labelled as plain binary.
  if (mime == "application/octet-stream") mime = "image/png";
  // A file that exists but cannot be read is the caller's failure, not a false.
  std::string bytes = read_file_bytes(file);
  broadcast_image("data:" + mime + ";base64," + base64_encode(bytes));
  return true;
}

json LobbyServer::connected_players() const {
  json out = json::object();
  std::lock_guard<std::mutex> lock(players_mu_);
  for (const auto& [sid, name] : players_) out[sid] = name;
  return out;
}

std::vector<std::pair<std::string, std::string>> LobbyServer::players() const {
  std::lock_guard<std::mutex> lock(players_mu_);
  return players_;
}

// ---- notifications ----

void LobbyServer::post_notice(Notice notice) {
  if (!host_.load()) return;  // no windows to tell
  bool dropped_first = false;
  {
    std::lock_guard<std::mutex> lock(notice_mu_);
    if (notice_stop_) return;
    // The thread is made with the first notice. Doing this under the lock keeps two simultaneous
    // callers from each starting one.
    if (!notice_thread_.joinable()) notice_thread_ = std::thread([this] { drain(); });
    // At the limit the oldest notice gives way: with a limit of 3, a, b, c followed by d leaves b,
    // c, d. Callers are not held up by a slow window.
    if (notices_.size() >= options_.max_notifications) {
      notices_.pop_front();
      // One log line covers a whole run of drops; drain() rearms it once the queue has been
      // emptied.
      if (!drop_logged_) {
        drop_logged_ = true;
        dropped_first = true;
      }
    }
    notices_.push_back(std::move(notice));
  }
  notice_cv_.notify_one();
  if (dropped_first) log_line("[LOBBY] Zu viele Meldungen: die ältesten werden verworfen");
}

// The notice being delivered is not counted, since drain() takes it off the queue first.
std::size_t LobbyServer::notifications_waiting() const {
  std::lock_guard<std::mutex> lock(notice_mu_);
  return notices_.size();
}

void LobbyServer::drain() {
  for (;;) {
    Notice n;
    {
      std::unique_lock<std::mutex> lock(notice_mu_);
      // The condition is tested before sleeping, so a notice posted before this thread got here is
      // not missed. A stop takes precedence over waiting notices.
      notice_cv_.wait(lock, [this] { return notice_stop_ || !notices_.empty(); });
      if (notice_stop_) return;
      n = std::move(notices_.front());
      notices_.pop_front();
      if (notices_.empty()) drop_logged_ = false;
    }
    // Runs without the lock, so callers can keep posting while a window evaluates the script.
    run_notice(n);
  }
}

// The main window goes first, and its failure is logged without holding back the others. A failure
// in one of the other windows ends the round for those after it.
void LobbyServer::run_notice(const Notice& n) {
  Host* host = host_.load();
  if (!host) return;
  std::optional<WindowId> main;
  {
    std::lock_guard<std::mutex> lock(window_mu_);
    main = main_window_;
  }
  if (main) {
    EvalResult r = host->evaluate_script(*main, n.script);
    if (!r.ok) log_line(std::string(n.main_failure) + r.error);
  }
  for (const WindowId& id : host->open_windows()) {
    // The main window has already had the script. Before start() has named one, this loop reaches
    // every window the host lists as open.
    if (main && id == *main) continue;
    EvalResult r = host->evaluate_script(id, n.script);
    if (!r.ok) {
      log_line(std::string(n.other_failure) + r.error);
      break;
    }
  }
}

// ---- the tunnel ----

void LobbyServer::set_port(unsigned short port) {
  std::lock_guard<std::mutex> lock(state_mu_);
  // Takes effect only if start() has yet to open the server; once it listens, listen() keeps the
  // bound port.
  options_.port = port;
}

bool LobbyServer::is_public() const {
  std::lock_guard<std::mutex> lock(state_mu_);
  return is_public_;
}

// Call with state_mu_ held. The order matters: stopping the agent lets the reader thread see the
// end of the output, the join waits for it, and only then may the object go, because the thread
// uses a raw pointer to it. Does nothing if no agent was started.
void LobbyServer::stop_agent() {
  if (agent_) agent_->stop(2000);
  if (agent_reader_.joinable()) agent_reader_.join();
  agent_.reset();
}

namespace {
// The public address of a JSON log line that reports the started tunnel.
std::optional<std::string> tunnel_url(const std::string& line) {
  // With exceptions turned off, a line that isn't JSON gives a discarded value, which fails the
  // object test. start() then simply reads the next line.
  json j = json::parse(line, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto msg = j.find("msg");
  if (msg == j.end() || !msg->is_string() || *msg != "started tunnel") return std::nullopt;
  auto url = j.find("url");
  if (url == j.end() || !url->is_string()) return std::nullopt;
  std::string u = url->get<std::string>();
  if (u.rfind("https://", 0) == 0 || u.rfind("http://", 0) == 0) return u;
  return std::nullopt;
}
}  // namespace

// Returns the public address, or a text starting with "Error: ", so callers must tell the two
// apart. state_mu_ is held throughout, so stop(), set_port() and is_public() wait until the tunnel
// stands or the attempt fails.
std::string LobbyServer::start(const WindowId& main_window) {
  std::lock_guard<std::mutex> lock(state_mu_);
  {
    std::lock_guard<std::mutex> window_lock(window_mu_);
    main_window_ = main_window;
  }
  // A running tunnel is reused; the main window has still been updated above.
  if (is_public_ && public_url_) return *public_url_;
  try {
    // Clears an earlier agent and joins its reader. Assigning a new thread below to one still
    // joinable would terminate the process.
    stop_agent();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    unsigned short port;
    {
      // A busy port fails here, before any tunnel is asked for.
      port = listen(options_.port);
    }
    SpawnOptions so;
    so.argv = {options_.ngrok_program, "http", std::to_string(port), "--log", "stdout",
               "--log-format",         "json"};
    // The token travels in the environment, which keeps it out of the agent's argument list.
    if (!options_.ngrok_token.empty())
      so.extra_env.emplace_back("NGROK_AUTHTOKEN", options_.ngrok_token);
    std::string error;
    agent_ = ChildProcess::start(so, &error);
    if (!agent_) throw std::runtime_error("ngrok konnte nicht gestartet werden: " + error);
    // One deadline covers all reads, so a chatty agent can't extend the wait. With a 10000 ms
    // limit and 4000 ms spent, the next read gets 6000 ms. Less than one millisecond left
    // truncates to 0 and counts as expired.
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.tunnel_wait_ms);
    std::optional<std::string> url;
    while (!url) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("ngrok meldete keine öffentliche Adresse");
      std::string line;
      auto r = agent_->read_line(&line, static_cast<int>(left.count()));
      if (r == ChildProcess::Read::kEnd)
        throw std::runtime_error("ngrok wurde beendet, bevor ein Tunnel stand");
      if (r == ChildProcess::Read::kTimeout)
        throw std::runtime_error("ngrok meldete keine öffentliche Adresse");
      if (r == ChildProcess::Read::kLine) url = tunnel_url(line);
    }
    // The agent keeps logging; its output is read (and dropped) so it never blocks.
    ChildProcess* agent = agent_.get();
    // Starts only after the loop above has found the address, so two threads don't read the output
    // at once.
    agent_reader_ = std::thread([agent] {
      std::string line;
      while (agent->read_line(&line, 0) != ChildProcess::Read::kEnd) {
      }
    });
    public_url_ = *url;
    is_public_ = true;
    return *url;
  } catch (const std::exception& e) {
    // Removes a half-started agent and its state. The local server stays up if listen() had
    // succeeded, and the next start() reuses its port.
    stop_agent();
    is_public_ = false;
    public_url_.reset();
    return std::string("Error: ") + e.what();
  }
}

// Ends just the tunnel: the local server keeps listening and connected players are not closed
// here. Calling it with no tunnel running also returns true.
bool LobbyServer::stop() {
  std::lock_guard<std::mutex> lock(state_mu_);
  try {
    stop_agent();
    public_url_.reset();
    is_public_ = false;
    return true;
  } catch (const std::exception& e) {
    log_line(std::string("[LOBBY] Stop Fehler: ") + e.what());
    return false;
  }
}

}  // namespace karvelt
