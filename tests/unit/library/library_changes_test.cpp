#include "library/library_changes.h"

#include <gtest/gtest.h>

#include "library/file_manager.h"
#include "library/sessions.h"
#include "temp_library.h"

namespace karvelt {
namespace {
namespace fs = std::filesystem;
using Kind = LibraryChange::Kind;

struct Recorder {
  std::vector<std::vector<LibraryChange>> calls;
  LibraryChanges::Listener listener() {
    return [this](const std::vector<LibraryChange>& c) { calls.push_back(c); };
  }
};

TEST(LibraryChanges, AnnouncesOnlyWhatLiesInTheLibrary) {
  TempLibrary lib;
  fs::create_directories(lib.root() / "npcs");
  fs::path outside = lib.root().parent_path() / (lib.root().filename().string() + "-other");
  fs::create_directories(outside);
  fs::create_symlink(lib.root() / "npcs", outside / "via-link");
  LibraryChanges& changes = lib.changes();
  Recorder rec;
  changes.subscribe(rec.listener());

  struct Case {
    fs::path path;
    bool ours;
  };
  const Case cases[] = {
      {lib.root() / "npcs" / "a.json", true},
      {lib.root() / "npcs" / ".." / "npcs" / "b.json", true},
      {lib.root(), false},
      {lib.root() / ".." / "elsewhere.json", false},
      {outside / "c.json", false},
      {outside / "via-link" / "d.json", true},  // reached through a link: spelled below the root
  };
  for (const Case& c : cases) EXPECT_EQ(changes.is_below_root(c.path), c.ours) << c.path;
  std::vector<LibraryChange> all;
  for (const Case& c : cases) all.push_back({Kind::kWritten, c.path});
  changes.announce(all);
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0],
            (std::vector<LibraryChange>{{Kind::kWritten, lib.root() / "npcs/a.json"},
                                        {Kind::kWritten, lib.root() / "npcs/b.json"},
                                        {Kind::kWritten, lib.root() / "npcs/d.json"}}));
  EXPECT_EQ(library_changes_json(changes, rec.calls[0])["changes"][1],
            (json{{"kind", "written"}, {"path", "npcs/b.json"}}));
  changes.announce({{Kind::kRemoved, outside / "c.json"}});
  EXPECT_EQ(rec.calls.size(), 1u);  // nothing of the library: nobody is told
  fs::remove_all(outside);
}

TEST(LibraryChanges, EveryWriteOfTheProgramIsAnnouncedOnce) {
  TempLibrary lib;
  FileManager files(lib.root());
  Recorder rec;
  files.changes().subscribe(rec.listener());
  // A listener that fails must neither stop the others nor undo the write.
  files.changes().subscribe(
      [](const std::vector<LibraryChange>&) { throw std::runtime_error("x"); });

  json saved = files.save_entity(json::parse(
      R"({"type":"character","data":{"name":"Ada"},"markdown":"# Ada","dmMarkdown":"geheim",
          "extraFiles":[{"name":"Brief","content":"Hallo"}]})"));
  ASSERT_TRUE(saved.is_object());
  ASSERT_EQ(rec.calls.size(), 1u);  // one entry, one announcement
  const fs::path root = files.changes().root();
  EXPECT_EQ(rec.calls[0],
            (std::vector<LibraryChange>{{Kind::kWritten, root / "characters/Ada.md"},
                                        {Kind::kWritten, root / "characters/Ada_DM.md"},
                                        {Kind::kWritten, root / "characters/Ada.json"},
                                        {Kind::kWritten, root / "documents/Brief.md"},
                                        {Kind::kWritten, root / "documents/Brief.json"}}));

  ASSERT_TRUE(
      files.save_updated_entity((root / "characters/Ada.md").string(),
                                json::parse(R"({"data":{"name":"Ada"},"markdown":"neu"})")));
  EXPECT_EQ(rec.calls.back().size(), 2u);
  json session = save_session_to_library(files.changes(), json::array(), "Abend", "");
  ASSERT_EQ(session["success"], true);
  fs::path session_path = root / "sessions" / session["filename"].get<std::string>();
  EXPECT_EQ(rec.calls.back(), (std::vector<LibraryChange>{{Kind::kWritten, session_path}}));
  ASSERT_TRUE(delete_session_from_library(files.changes(), session["filename"].get<std::string>()));
  EXPECT_EQ(rec.calls.back(), (std::vector<LibraryChange>{{Kind::kRemoved, session_path}}));
  EXPECT_EQ(rec.calls.size(), 4u);
  // A refused update writes and announces nothing.
  EXPECT_FALSE(files.save_updated_entity("/etc/passwd.json", json::object()));
  EXPECT_EQ(rec.calls.size(), 4u);
}

TEST(LibraryChanges, TheListingCacheListens) {
  TempLibrary lib;
  FileManager files(lib.root());
  std::shared_ptr<const std::string> before = files.get_all_files_optimized();
  EXPECT_EQ(files.get_all_files_optimized(), before);  // cached
  lib.write("npcs/Outside.md", "# Von draußen");
  files.changes().written(lib.root() / "npcs/Outside.md");
  std::shared_ptr<const std::string> after = files.get_all_files_optimized();
  EXPECT_NE(after, before);
  EXPECT_NE(after->find("Von draußen"), std::string::npos);
}

}  // namespace
}  // namespace karvelt
