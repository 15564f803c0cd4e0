/*
 * Runs LoreManager over throwaway folders of JSON files and checks scores, hit order, labels, log
 * lines and the context block. TempLibrary owns a folder, named builds a flat record, and
 * hit_names and score_of reduce results to names and numbers. The score cases share one library
 * and one manager for the whole suite; the other tests build their own manager, so their edits
 * cannot reach each other. Files go to disk before the manager is built, and a test that edits
 * them later calls refresh_index or update_paths before it looks at the result.
 */
#include "lore/lore_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/json_io.h"

namespace karvelt {
namespace {
namespace fs = std::filesystem;

class TempLibrary {
 public:
  TempLibrary() {
    static std::atomic<int> n{0};
    // The process id keeps test processes running side by side apart, the counter the libraries
    // within one process. The last part is "library" because records directly in a folder of that
    // name are labelled General.
    root_ = fs::temp_directory_path() /
            ("kv-lore-" + std::to_string(::getpid()) + "-" + std::to_string(n++)) / "library";
    fs::create_directories(root_);
  }
  // Removes the numbered folder above root_; removing root_ alone would leave that one behind.
  ~TempLibrary() { fs::remove_all(root_.parent_path()); }
  const fs::path& root() const { return root_; }
  fs::path write(const std::string& rel, const std::string& content) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the contents are written out
    // before an index reads them. Binary mode keeps bytes such as "\xfc" and line ends as given.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path write_json(const std::string& rel, const json& v) { return write(rel, v.dump()); }

 private:
  fs::path root_;
};

json named(const std::string& name, json extra = json::object()) {
  json j = json::object();
  j["name"] = name;
  // Copied after the name, so a "name" in extra would replace it.
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j;
}

std::vector<std::string> hit_names(const LoreManager& lore, const std::string& q,
                                   size_t limit = 3) {
  std::vector<std::string> out;
  for (const auto& e : lore.search(q, limit)) out.push_back(e->name);
  return out;
}

int score_of(const LoreManager& lore, const std::string& query, const std::string& name) {
  // A query too short to search prepares to nothing and counts as 0. Scoring the entry directly,
  // past the ranking and limit of search, also makes a score of 0 visible.
  auto q = LoreManager::Query::prepare(query);
  if (!q) return 0;
  for (const auto& e : lore.entries())
    if (e->name == name) return LoreManager::score(*q, *e);
  ADD_FAILURE() << "no entry " << name;
  return -1;
}

struct ScoreCase {
  const char* query;
  const char* name;
  int score;
};

class LoreScores : public ::testing::TestWithParam<ScoreCase> {
 protected:
  static void SetUpTestSuite() {
    // Built once, since the cases only read. The files must all be written before the manager is
    // made, because nothing refreshes its index later.
    lib_ = new TempLibrary();
    lib_->write_json("npcs/mira.json", named("Mira", {{"occupation", "Heilerin"}}));
    lib_->write_json("npcs/al.json", named("Al"));
    lib_->write_json("creatures/gk.json", named("Goblinkönig"));
    lib_->write_json("creatures/drache.json",
                     named("Smaug", {{"description", "Ein alter Drache, der in der Höhle lebt."}}));
    lib_->write_json("npcs/zwerg.json",
                     named("Borin", {{"race", "Zwerg"}, {"bio", "Schmied aus den Bergen"}}));
    lore_ = new LoreManager(lib_->root());
  }
  static void TearDownTestSuite() {
    // The manager goes before the folder it was built on.
    delete lore_;
    delete lib_;
  }
  static TempLibrary* lib_;
  static LoreManager* lore_;
};
TempLibrary* LoreScores::lib_ = nullptr;
LoreManager* LoreScores::lore_ = nullptr;

// The rules in order: name inside the query 50, whole query close to the name 30, one word close
// to the name 20, else 5 for each word found in the text. "goblinkonig" shares 10 characters with
// the name, so 20/22 = 0.91 gives 30; inside "Der Goblinkonig greift an" the whole query reaches
// only 20/36 = 0.56, and the word decides.
TEST_P(LoreScores, ScoresByTheFirstRuleThatApplies) {
  const ScoreCase& c = GetParam();
  EXPECT_EQ(score_of(*lore_, c.query, c.name), c.score) << c.query << " / " << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoreScores,
    ::testing::Values(
        ScoreCase{"Wer ist Mira?", "Mira", 50},          // name inside the question
        ScoreCase{"WER IST MIRA", "Mira", 50},           // lower-cased on both sides
        ScoreCase{"Alle Goblins greifen an", "Al", 50},  // short names match inside words
        ScoreCase{"Der Goblinkonig greift an", "Goblinkönig", 20},  // the word's ratio 20/22
        ScoreCase{"goblinkonig", "Goblinkönig", 30},                // the whole query's ratio > 0.7
        ScoreCase{"Wo lebt der Drache?", "Smaug", 5},       // "drache?" keeps its "?"; "lebt" hits
        ScoreCase{"Drache lebt Höhle alter", "Smaug", 20},  // four words in the text: 20
        ScoreCase{"Der Drache lebt in der Höhle", "Smaug", 15},  // "höhle" and "lebt" and "drache"
        ScoreCase{"zwerg zwerg zwerg", "Borin", 15},             // repeats count each time
        ScoreCase{"Wie heißt der Schmied", "Borin", 5},  // words of four or fewer are dropped
        ScoreCase{"Was macht die Heilerin", "Mira", 5}, ScoreCase{"ein zwei drei", "Borin", 0}));

TEST(LoreSearch, ShortQueriesFindNothing) {
  TempLibrary lib;
  // The name "a" lies inside the query "a", so only the length check can explain an empty result.
  lib.write_json("npcs/a.json", named("A"));
  LoreManager lore(lib.root());
  for (const char* q : {"", "a", "  a  ", "\t\n"}) {
    EXPECT_TRUE(lore.search(q).empty()) << q;
    EXPECT_EQ(lore.get_context_string(q), "");
  }
  EXPECT_EQ(hit_names(lore, " a "), std::vector<std::string>{});
  EXPECT_EQ(hit_names(lore, "a a"), std::vector<std::string>{"A"});  // trimmed length counts
}

TEST(LoreSearch, EqualScoresKeepIndexOrderAndTheLimitCuts) {
  TempLibrary lib;
  // One folder each so the walk order is fixed: files of a folder, then sub-folders.
  lib.write_json("a.json", named("Rabe"));
  // Second in the index but last in the ranking, which shows that score goes before index order.
  // The word matches with 22/23 = 0.96, while the whole query reaches only 22/36 = 0.61 and so
  // misses the 30.
  lib.write_json("x/b.json", named("Rabenkrieger"));
  lib.write_json("x/y/c.json", named("Ork"));
  lib.write_json("x/y/z/d.json", named("Elf"));
  LoreManager lore(lib.root());
  // Rabe, Ork and Elf score 50; Rabenkrieger scores 20 through the word "rabenkriegr".
  EXPECT_EQ(hit_names(lore, "Rabe Ork Elf rabenkriegr", 10),
            (std::vector<std::string>{"Rabe", "Ork", "Elf", "Rabenkrieger"}));
  EXPECT_EQ(hit_names(lore, "Rabe Ork Elf rabenkriegr"),
            (std::vector<std::string>{"Rabe", "Ork", "Elf"}));
}

TEST(LoreIndex, LabelsNamesAndSkippedFiles) {
  TempLibrary lib;
  lib.write_json("npcs/1.json", json{{"type", "npc"}, {"data", named("Vesna")}});
  // A flat record takes its label from the folder directly above it, here "sub" and not "npcs".
  lib.write_json("npcs/sub/2.json", named("Flat"));
  // An empty name falls back to the title.
  lib.write_json("3.json", json{{"title", "Weltkarte"}, {"name", ""}});
  lib.write_json("generated_images/4.json", named("Bild"));
  // Left out for its file name alone; the record is as complete as the one in 2.json.
  lib.write_json("npcs/backup_goblin.json", named("Backup"));
  lib.write("npcs/Goblin.JSON", named("Upper").dump());
  lib.write("npcs/empty.json", "  \n ");
  lib.write_json("npcs/noname.json", json{{"race", "Elf"}});
  // With "data" not an object the record is read as flat, so "type" is ignored and the folder
  // gives the label "Npcs".
  lib.write_json("npcs/wrapped_flat.json",
                 json{{"type", "npc"}, {"data", "not an object"}, {"name", "Outer"}});
  LoreManager lore(lib.root());
  std::map<std::string, std::string> labels;
  for (const auto& e : lore.entries()) labels[e->name] = e->type;
  EXPECT_EQ(labels, (std::map<std::string, std::string>{{"Vesna", "Npc"},
                                                        {"Flat", "Sub"},
                                                        {"Weltkarte", "General"},
                                                        {"Bild", "Generated_images"},
                                                        {"Outer", "Npcs"}}));
}

TEST(LoreIndex, BrokenFilesAreLoggedAndLeftOut) {
  TempLibrary lib;
  lib.write("bad.json", "{not json");
  lib.write("list.json", "[1, 2]");
  // A "type" that is not a string fails here because "data" is an object, which makes the record a
  // wrapped one.
  lib.write_json("badtype.json", json{{"type", 5}, {"data", named("X")}});
  lib.write("latin1.json", "{\"name\": \"M\xfcller\"}");
  lib.write_json("good.json", named("Gut"));
  // Capturing starts before the constructor, as the indexing thread may print at any moment after
  // it; wait_ready then has to come before the output is fetched, or lines could be missing.
  testing::internal::CaptureStdout();
  LoreManager lore(lib.root());
  lore.wait_ready();  // the first build logs from its own thread
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(lore.entries().size(), 1u);
  for (const char* f : {"bad.json", "list.json", "badtype.json", "latin1.json"})
    EXPECT_NE(out.find(std::string("[LORE] Fehler bei '") + f + "': "), std::string::npos)
        << f << out;
  EXPECT_NE(out.find("[LORE] 1 Einträge indiziert."), std::string::npos) << out;
}

TEST(LoreIndex, SearchableTextTakesTheTenFieldsInOrder) {
  TempLibrary lib;
  lib.write_json("a.json", json{{"theme", "Dunkel"},
                                {"name", "Nyx"},
                                {"race", "Tiefling"},
                                {"occupation", 0},
                                {"bio", false},
                                {"secrets", true},
                                {"history", 42},
                                {"plot", json::array({"Verrat", "Krone"})},
                                {"color", "rot"}});
  LoreManager lore(lib.root());
  ASSERT_EQ(lore.entries().size(), 1u);
  // The fields come in the index's order, not the file's: "theme" is first in the file and last
  // here. 0 and false drop out, true and 42 become text, list items are joined by spaces, and
  // "color" is not searched.
  EXPECT_EQ(lore.entries()[0]->text, "nyx tiefling true 42 verrat krone dunkel");
}

TEST(LoreIndex, NoFolderLogsOnceAndStaysEmpty) {
  testing::internal::CaptureStdout();
  LoreManager lore(std::nullopt);
  lore.refresh_index();
  std::string out = testing::internal::GetCapturedStdout();
  // Compared exactly, so a second message from refresh_index would fail the test.
  EXPECT_EQ(out, "[LORE] Kein Library-Ordner gefunden.\n");
  EXPECT_TRUE(lore.search("irgendwas").empty());
}

TEST(LoreContext, BuildsTheBlockWithSummaries) {
  TempLibrary lib;
  // Only name, level, alive and description reach the summary, in the order they are set here. The
  // list, the 0, the fraction 0.5, false and the empty string are left out.
  json data = json::object();
  data["name"] = "Mira";
  data["spells"] = json::array({"Heilen"});
  data["speed"] = 0;
  data["level"] = 3;
  data["cr"] = 0.5;
  data["hidden"] = false;
  data["alive"] = true;
  data["note"] = "";
  data["description"] = std::string(1200, 'x');
  lib.write_json("npcs/m.json", json{{"type", "npc"}, {"data", data}});
  LoreManager lore(lib.root());
  std::string summary = "{\"name\": \"Mira\", \"level\": 3, \"alive\": true, \"description\": \"" +
                        std::string(1200, 'x') + "\"}";
  // The cut at 1000 falls inside the description: 60 characters stand before its first "x", so 940
  // of the 1200 remain and the closing quote and brace are lost.
  EXPECT_EQ(lore.get_context_string("Wer ist Mira?"),
            "### HINTERGRUNDWISSEN (Deine Welt):\n- [Npc] Mira: " + summary.substr(0, 1000) +
                "\n### ENDE WISSEN\n\n");
  EXPECT_EQ(LoreManager::summarize(json{{"a", "ü\"\n"}}), "{\"a\": \"ü\\\"\\n\"}");
}

TEST(LoreIndex, IncrementalRebuildEqualsAFullOne) {
  TempLibrary lib;
  for (int i = 0; i < 30; ++i)
    lib.write_json("npcs/n" + std::to_string(i) + ".json", named("Npc " + std::to_string(i)));
  LoreManager lore(lib.root());
  // Keeps the old list, so that the addresses of its entries can be compared with those after the
  // refresh.
  auto before = lore.entries();
  // Same size, new content: a rewrite through rename changes the inode.
  fs::path changed = lib.root() / "npcs/n3.json";
  write_file_atomic(changed, named("Npc X").dump());
  fs::remove(lib.root() / "npcs/n4.json");
  lib.write_json("npcs/zz.json", named("Neu"));
  lib.write_json("npcs/n5.json", named("Npc 5 und mehr Text"));
  lore.refresh_index();
  // A fresh build is the reference: the refreshed index must match it in order as well as in
  // content.
  LoreManager full(lib.root());
  auto a = lore.entries(), b = full.entries();
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i]->name, b[i]->name);
    EXPECT_EQ(a[i]->path, b[i]->path);
    EXPECT_EQ(a[i]->text, b[i]->text);
  }
  // Unchanged files kept their parsed entries.
  auto same = [&](const std::string& name) {
    // Compares addresses, not contents: an entry that was parsed again is a different object even
    // if its text is equal. A name missing from either list gives false.
    for (auto& x : before)
      if (x->name == name)
        for (auto& y : a)
          if (y->name == name) return x.get() == y.get();
    return false;
  };
  EXPECT_TRUE(same("Npc 7"));
  EXPECT_FALSE(same("Npc 5"));
}

TEST(LoreIndex, SearchesDuringRebuildsSeeAWholeIndex) {
  TempLibrary lib;
  for (int i = 0; i < 200; ++i)
    lib.write_json("c/" + std::to_string(i) + ".json", named("Wesen " + std::to_string(i)));
  LoreManager lore(lib.root());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int k = 0; k < 20; ++k) {
      lib.write_json("c/extra" + std::to_string(k) + ".json", named("Zusatz " + std::to_string(k)));
      lore.refresh_index();
    }
    stop = true;
  });
  size_t searches = 0;
  while (!stop) {
    // "wesen" is part of 200 names, so a whole index gives at least 200 hits and a half-built one
    // fewer. The limit of 500 lies above the 220 entries there can be and cuts nothing.
    auto hits = lore.search("wesen 150 zeigen", 500);
    ASSERT_GE(hits.size(), 200u);
    ++searches;
  }
  // The writer has to finish before the count: 200 files and its 20 extra ones make 220.
  writer.join();
  EXPECT_GT(searches, 0u);
  EXPECT_EQ(lore.entries().size(), 220u);
}

// A file announced while it was still empty (a writer between open and write) and
// again once written: the second announcement indexes it, in a known folder and in a
// folder the index has not seen yet.
TEST(LoreIndex, AFileAnnouncedEmptyThenWrittenIsIndexed) {
  TempLibrary lib;
  lib.write_json("c/first.json", named("Erster"));
  LoreManager lore(lib.root());
  lore.wait_ready();
  for (const std::string rel : {"c/later.json", "neu/tief/later.json"}) {
    fs::path p = lib.write(rel, "");
    lore.update_paths({p});
    lib.write_json(rel, named("Spaeter " + rel));
    lore.update_paths({p});
    // The limit of 1 matters in the second round: "spaeter" also occurs in the first round's name,
    // which scores 20 and would follow the full match at 50.
    EXPECT_EQ(hit_names(lore, "Spaeter " + rel, 1), std::vector<std::string>{"Spaeter " + rel})
        << rel;
  }
}

}  // namespace
}  // namespace karvelt
