// Changes made outside the program reach the lore index and the listing through the
// library watcher, with inotify and with the walk that replaces it where inotify is
// not to be had. After the changes settle, both equal what a fresh start builds.
#include "library/library_watcher.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "library/file_manager.h"
#include "lore/lore_manager.h"
#include "platform/process.h"
#include "temp_library.h"

namespace karvelt {
namespace {
namespace fs = std::filesystem;

json npc(const std::string& name, const std::string& bio = "") {
  return json{{"type", "npc"}, {"data", {{"name", name}, {"bio", bio}}}};
}

// The program's pieces wired as the main bridge wires them.
struct Program {
  explicit Program(const TempLibrary& lib, bool walk) : files(lib.root()), lore(lib.root()) {
    listener = files.changes().subscribe([this](const std::vector<LibraryChange>& c) {
      lore.apply_changes(c);
      std::lock_guard<std::mutex> lock(mu);
      announced.insert(announced.end(), c.begin(), c.end());
    });
    LibraryWatcher::Options o;
    o.force_walk = walk;
    o.poll_interval = std::chrono::milliseconds(200);
    o.on_ready = [this] {
      files.follow_changes_per_path();
      std::lock_guard<std::mutex> lock(mu);
      ready = true;
    };
    watcher = std::make_unique<LibraryWatcher>(files.changes(), o);
    lore.wait_ready();
    watcher->wait_idle();
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(ready) << "the watcher is ready before it first idles";
  }
  ~Program() {
    watcher.reset();
    files.changes().unsubscribe(listener);
  }
  // What was done so far has reached the index and the listing.
  void settle() {
    watcher->wait_idle();
    lore.wait_settled();
  }
  bool has(const std::string& name) {
    for (const auto& e : lore.search(name, 1000))
      if (e->name == name) return true;
    return false;
  }
  bool listed(const std::string& name) {
    return files.get_all_files_optimized()->find("\"name\":\"" + name + "\"") != std::string::npos;
  }
  size_t times_announced(const fs::path& p) {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = 0;
    for (const auto& c : announced) n += c.path == p.lexically_normal();
    return n;
  }

  FileManager files;
  LoreManager lore;
  std::unique_ptr<LibraryWatcher> watcher;
  int listener = 0;
  std::mutex mu;
  bool ready = false;
  std::vector<LibraryChange> announced;
};

// The index and the listing as a fresh start makes them.
void expect_as_fresh(Program& p, const TempLibrary& lib) {
  LoreManager fresh(lib.root());
  auto a = p.lore.entries(), b = fresh.entries();
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i]->path, b[i]->path) << i;
    EXPECT_EQ(a[i]->name, b[i]->name) << i;
    EXPECT_EQ(a[i]->text, b[i]->text) << i;
  }
  FileManager again(lib.root());
  EXPECT_EQ(*p.files.get_all_files_optimized(), *again.get_all_files_optimized());
}

class Watcher : public ::testing::TestWithParam<bool> {};  // true: the walk

TEST_P(Watcher, OutsideChangesReachIndexAndListing) {
  TempLibrary lib;
  for (int i = 0; i < 20; ++i) {
    lib.write("npcs/n" + std::to_string(i) + ".json", npc("Bewohner " + std::to_string(i)).dump());
    // No title: the card takes its name from the companion.
    lib.write("npcs/n" + std::to_string(i) + ".md", "Ein Bewohner des Dorfes.");
  }
  Program p(lib, GetParam());
  EXPECT_EQ(p.watcher->watching(), !GetParam());
  p.files.get_all_files_optimized();  // a listing in the cache, to be kept up to date

  // An edit in place (the same file, truncated and written again).
  {
    std::ofstream(lib.root() / "npcs/n3.json", std::ios::trunc)
        << npc("Die Müllerin", "mahlt").dump();
  }
  p.settle();
  EXPECT_TRUE(p.has("Die Müllerin"));
  EXPECT_FALSE(p.has("Bewohner 3"));
  EXPECT_TRUE(p.listed("Die Müllerin"));

  // A file copied in by another process, into a folder that is new as well.
  fs::path src = lib.root().parent_path() / (lib.root().filename().string() + "-src.json");
  std::ofstream(src) << npc("Gast aus der Ferne").dump();
  fs::create_directories(lib.root() / "npcs" / "neu");
  RunResult cp =
      run_command({"cp", src.string(), (lib.root() / "npcs/neu/gast.json").string()}, 10000);
  ASSERT_EQ(cp.exit_code, 0) << cp.output;
  p.settle();
  EXPECT_TRUE(p.has("Gast aus der Ferne"));
  fs::remove(src);

  // A file deleted, with its card.
  fs::remove(lib.root() / "npcs/n5.json");
  fs::remove(lib.root() / "npcs/n5.md");
  p.settle();
  EXPECT_FALSE(p.has("Bewohner 5"));
  EXPECT_FALSE(p.listed("Bewohner 5"));

  // Renames: a file, and a folder moved out of the library and back in.
  fs::rename(lib.root() / "npcs/n7.json", lib.root() / "npcs/sieben.json");
  fs::path away = lib.root().parent_path() / (lib.root().filename().string() + "-away");
  fs::rename(lib.root() / "npcs/neu", away);
  p.settle();
  EXPECT_TRUE(p.has("Bewohner 7"));
  EXPECT_FALSE(p.has("Gast aus der Ferne"));
  fs::rename(away, lib.root() / "npcs/zurueck");
  p.settle();
  EXPECT_TRUE(p.has("Gast aus der Ferne"));
  // Written in the folder after it came back: still watched.
  std::ofstream(lib.root() / "npcs/zurueck/spaet.json") << npc("Spätankömmling").dump();
  p.settle();
  EXPECT_TRUE(p.has("Spätankömmling"));

  expect_as_fresh(p, lib);
}

TEST_P(Watcher, ABurstOfOutsideWritesSettlesToAFreshBuild) {
  TempLibrary lib;
  lib.write("creatures/x.json", npc("Erster").dump());
  Program p(lib, GetParam());
  for (int i = 0; i < 1000; ++i) {
    std::string dir = i % 3 ? "creatures" : "items/stapel";
    fs::create_directories(lib.root() / dir);
    std::string base = dir + "/b" + std::to_string(i);
    std::ofstream(lib.root() / (base + ".json")) << npc("Stapel " + std::to_string(i)).dump();
    std::ofstream(lib.root() / (base + ".md")) << "# Stapel " << i;
    if (i % 10 == 0) fs::remove(lib.root() / "creatures/x.json");
  }
  p.settle();
  expect_as_fresh(p, lib);
}

TEST_P(Watcher, TheProgramsOwnWritesAreAnnouncedOnce) {
  TempLibrary lib;
  Program p(lib, GetParam());
  json saved = p.files.save_entity(npc("Selbst gespeichert"));
  ASSERT_FALSE(saved.is_null());
  p.settle();
  fs::path json_path = fs::path(saved["path"].get<std::string>()).replace_extension(".json");
  EXPECT_EQ(p.times_announced(json_path), 1u);
  EXPECT_TRUE(p.has("Selbst gespeichert"));

  // A slow save: its file is on disk well before the save announces it (longer than
  // the watcher gathers events, longer than a walk's interval).
  fs::path slow = lib.root() / "npcs" / "Langsam.md";
  {
    LibraryChanges::Batch batch(p.files.changes());
    std::ofstream(slow) << "# Langsam";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    batch.written(slow);
  }
  p.settle();
  EXPECT_EQ(p.times_announced(slow), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ways, Watcher, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Inotify"; });

}  // namespace
}  // namespace karvelt
