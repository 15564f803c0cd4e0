// The lobby's game-master side without a network: notification scripts and where
// they go, escaping, the effect table, loot and images. A recording host stands in
// for the windows.
#include "lobby/lobby_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "bridge/script_literal.h"
#include "common/log.h"

namespace karvelt {
namespace {

// Keeps each script with its window id in arrival order. The lobby evaluates scripts on its own
// thread, so mu guards calls, windows and failing, and cv wakes a test that waits for calls.
class RecordingHost : public Host {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<WindowId, std::string>> calls;
  std::vector<WindowId> windows{"main", "viewer-1", "viewer-2"};
  std::map<WindowId, std::string> failing;  // window -> error

  void create_window(WindowSpec) override {}
  // The call is recorded before failing is consulted, so a window that fails still appears in
  // calls. Since mu is taken first, a test that holds mu stalls the lobby's thread here.
  EvalResult evaluate_script(const WindowId& id, const std::string& script) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.emplace_back(id, script);
    cv.notify_all();
    if (auto it = failing.find(id); it != failing.end()) return EvalResult{false, it->second};
    return {};
  }
  bool close_window(const WindowId&) override { return true; }
  std::vector<WindowId> open_windows() override {
    std::lock_guard<std::mutex> lock(mu);
    return windows;
  }
  std::optional<std::vector<std::string>> show_dialog(const DialogSpec&) override {
    return std::nullopt;
  }
  int run(std::function<void()>) override { return 0; }
  void quit() override {}

  // Gives up after five seconds and returns a copy of whatever has arrived, so the caller must
  // check the size before indexing. It can also return more than n calls.
  std::vector<std::pair<WindowId, std::string>> wait_for(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return calls.size() >= n; });
    return calls;
  }
};

TEST(LobbyNotifications, ScriptsAreAsciiWithSurrogatePairs) {
  struct Case {
    std::string message;
    std::string literal;
  };
  const Case cases[] = {
      {"\U0001F44B Anna ist beigetreten.", R"("\ud83d\udc4b Anna ist beigetreten.")"},
      {"\U0001F6AA Bo hat verlassen.", R"("\ud83d\udeaa Bo hat verlassen.")"},
      {"Bo würfelt: 17", R"("Bo w\u00fcrfelt: 17")"},
      {"\U0001F451 DM: \"Hallo\" \\ C:\\", R"("\ud83d\udc51 DM: \"Hallo\" \\ C:\\")"},
      {"\U0001F441\uFE0F an Unbekannt: x", R"("\ud83d\udc41\ufe0f an Unbekannt: x")"},
      {"\U0001F381 Schwert an Anna übergeben.",
       R"("\ud83c\udf81 Schwert an Anna \u00fcbergeben.")"},
      {"\u2694\uFE0F Zug: Anna", R"("\u2694\ufe0f Zug: Anna")"},
      {"a\nb\tc\x01\x7f", R"("a\nb\tc\u0001\u007f")"},
      {"</script>&", R"("\u003c/script\u003e\u0026")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lobby_notification_script(c.message),
              "if(window.handleLobbyEvent) window.handleLobbyEvent(" + c.literal + ")")
        << c.message;
    // Reading the literal back as JSON must give the original message, so escaping loses nothing.
    EXPECT_EQ(json::parse(js_ascii_string_literal(c.message)).get<std::string>(), c.message);
  }
  EXPECT_EQ(
      lobby_player_list_script({{"s2", "Zoë"}, {"s1", "&lt;i&gt;"}}),
      R"(if(window.updateDMPlayerList) window.updateDMPlayerList({"s2": "Zo\u00eb", "s1": "\u0026lt;i\u0026gt;"}))");
  EXPECT_EQ(lobby_player_list_script({}),
            "if(window.updateDMPlayerList) window.updateDMPlayerList({})");
}

TEST(LobbyNotifications, PayloadTextsEscapingAndEffects) {
  // The & of the input becomes &amp; exactly once; the & of entities made for other characters
  // must not be escaped again.
  EXPECT_EQ(lobby_html_escape(R"(<i>"A&B'</i>)"), "&lt;i&gt;&quot;A&amp;B&#x27;&lt;/i&gt;");
  json p{{"name", "Anna"}, {"val", 17}, {"n", nullptr}, {"o", {{"a", 1}}}};
  // Text comes back without quotes and other values as their JSON. Null, a missing member and a
  // payload that is no object all give the empty string.
  EXPECT_EQ(lobby_member_text(p, "name"), "Anna");
  EXPECT_EQ(lobby_member_text(p, "val"), "17");
  EXPECT_EQ(lobby_member_text(p, "n"), "");
  EXPECT_EQ(lobby_member_text(p, "missing"), "");
  EXPECT_EQ(lobby_member_text(p, "o"), R"({"a":1})");
  EXPECT_EQ(lobby_member_text(json("text"), "name"), "");
  // Several ids may share one effect, as three do with "stun". An id without an entry, such as
  // cond_deafened or the empty one, comes back unchanged.
  const std::pair<const char*, const char*> effects[] = {{"cond_poisoned", "poison"},
                                                         {"cond_blind", "blind"},
                                                         {"cond_frightened", "stun"},
                                                         {"cond_charmed", "charm"},
                                                         {"cond_stunned", "stun"},
                                                         {"cond_paralyzed", "stun"},
                                                         {"low_hp", "blood"},
                                                         {"fire", "fire"},
                                                         {"ice", "ice"},
                                                         {"cond_deafened", "cond_deafened"},
                                                         {"", ""}};
  for (const auto& [id, name] : effects) EXPECT_EQ(lobby_effect_name(id), name) << id;
}

TEST(LobbyNotifications, EveryWindowInOrderFailuresSkipTheRest) {
  RecordingHost host;
  LobbyOptions o;
  LobbyServer lobby(o);
  lobby.notify_dm_windows("ohne Host");  // no host yet: goes nowhere
  lobby.attach_host(&host);
  lobby.broadcast_text("Hallo");
  auto calls = host.wait_for(3);
  ASSERT_EQ(calls.size(), 3u);
  const std::string script = lobby_notification_script("\U0001F451 DM: Hallo");
  // The first recorded call being "Hallo" also shows that the text sent before attach_host was not
  // kept for later delivery.
  EXPECT_EQ(calls[0], std::make_pair(WindowId("main"), script));
  EXPECT_EQ(calls[1].first, "viewer-1");
  EXPECT_EQ(calls[2].first, "viewer-2");

  // A failing window among the others skips those after it.
  {
    // The lobby's thread may still use the host, so its members are changed only under mu.
    // Clearing calls makes the next wait count from zero.
    std::lock_guard<std::mutex> lock(host.mu);
    host.calls.clear();
    host.failing["viewer-1"] = "gone";
  }
  lobby.broadcast_turn("Anna");
  calls = host.wait_for(2);
  // wait_for returns as soon as two calls exist; a wrong third call to viewer-2 would come later,
  // so the test gives it time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> lock(host.mu);
    ASSERT_EQ(host.calls.size(), 2u);
    EXPECT_EQ(host.calls[1].first, "viewer-1");
  }
}

TEST(LobbyNotifications, TheQueueIsBoundedAndKeepsOrder) {
  RecordingHost host;
  {
    std::lock_guard<std::mutex> lock(host.mu);
    // With a single window each delivered notification is one call, so the size of calls counts
    // notifications.
    host.windows = {"main"};
  }
  LobbyOptions o;
  o.max_notifications = 10;
  LobbyServer lobby(o);
  lobby.attach_host(&host);
  // Hold the drain thread in the first evaluation so the queue fills.
  std::unique_lock<std::mutex> hold(host.mu);
  // This thread holds host.mu during the loop, so notify_dm_windows must only queue; if it called
  // the host itself, it would block here forever.
  for (int i = 0; i < 100; ++i) lobby.notify_dm_windows("n" + std::to_string(i));
  EXPECT_LE(lobby.notifications_waiting(), 10u);
  hold.unlock();
  const std::string last = lobby_notification_script("n99");
  std::unique_lock<std::mutex> lock(host.mu);
  // How many notifications survive depends on when the drain thread took its first one, so the
  // wait looks for the last text, n99, and not for a number of calls.
  host.cv.wait_for(lock, std::chrono::seconds(5),
                   [&] { return !host.calls.empty() && host.calls.back().second == last; });
  // Ten may wait in the queue, and one more may already have been taken out by the drain thread
  // before it stalled.
  ASSERT_LE(host.calls.size(), 11u);
  // The newest arrive, oldest first.
  EXPECT_EQ(host.calls.back().second, lobby_notification_script("n99"));
  // Skips the three characters (, " and n, then stoi reads digits up to the closing quote: a
  // script for n99 gives 99.
  auto number = [](const std::string& script) {
    auto at = script.find("(\"n") + 3;
    return std::stoi(script.substr(at));
  };
  // Numbers must rise strictly but may have gaps: n0 followed by n90 to n99 passes, while a swap
  // or a repeat fails.
  for (std::size_t i = 1; i < host.calls.size(); ++i)
    EXPECT_LT(number(host.calls[i - 1].second), number(host.calls[i].second));
}

TEST(LobbyGameMaster, LootNeedsAJoinedPlayer) {
  LobbyServer lobby(LobbyOptions{});
  // Nobody has joined, so there is no player "anna" to receive the item and the call reports
  // false.
  EXPECT_FALSE(lobby.send_loot("anna", json{{"name", "Schwert"}}));
  EXPECT_TRUE(lobby.connected_players().empty());
}

TEST(LobbyGameMaster, ImagesAsAddressesOrDataUrls) {
  LobbyServer lobby(LobbyOptions{});
  // The process id in the folder name keeps test runs at the same time out of each other's files.
  auto dir =
      std::filesystem::temp_directory_path() / ("karvelt-lobby-img-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the path is handed to the lobby. Binary mode keeps them unchanged.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  // No player is joined in this test, so true does not mean that anyone received the image.
  EXPECT_TRUE(lobby.send_image_to_lobby("data:image/png;base64,AAAA"));
  EXPECT_TRUE(lobby.send_image_to_lobby("https://example.invalid/x.png"));
  EXPECT_TRUE(lobby.send_image_to_lobby("http://example.invalid/x"));
  EXPECT_TRUE(lobby.send_image_to_lobby(write("map.jpg", "\xff\xd8\xff")));
  // Neither an unknown extension nor content that is no image leads to a refusal; a missing file
  // and an empty address do.
  EXPECT_TRUE(lobby.send_image_to_lobby(write("map.unknownext", "x")));
  EXPECT_FALSE(lobby.send_image_to_lobby((dir / "missing.png").string()));
  EXPECT_FALSE(lobby.send_image_to_lobby(""));
  // The checks above are EXPECT, not ASSERT, so a failed one still lets the test reach this
  // removal.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace karvelt
