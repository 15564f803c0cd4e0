#include "library/file_manager.h"

#include <gtest/gtest.h>

#include "common/json_values.h"
#include "temp_library.h"

namespace karvelt {
namespace {

struct MergeCase {
  const char* name;
  const char* stored;    // stored B.json
  const char* sent;      // sent data
  const char* expected;  // data as stored afterwards
};

class CharacterMergeTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(CharacterMergeTest, FoldsStoredStateIntoTheSentEntry) {
  json data = parse_json(GetParam().sent);
  merge_character(data, parse_json(GetParam().stored));
  EXPECT_EQ(data.dump(), parse_json(GetParam().expected).dump());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CharacterMergeTest,
    ::testing::Values(
        MergeCase{"overlay", R"({"data":{"playData":{"a":1,"b":2}}})",
                  R"({"playData":{"b":3,"c":4}})", R"({"playData":{"a":1,"b":3,"c":4}})"},
        MergeCase{"sent_null", R"({"data":{"playData":{"a":1}}})", R"({"playData":null})",
                  R"({"playData":{"a":1}})"},
        MergeCase{"sent_missing", R"({"data":{"playData":{"a":1}}})", R"({"name":"X"})",
                  R"({"name":"X","playData":{"a":1}})"},
        MergeCase{"stored_empty", R"({"data":{"playData":{}}})", R"({"playData":{"z":9}})",
                  R"({"playData":{"z":9}})"},
        MergeCase{"flat_stored", R"({"playData":{"a":1}})", R"({"playData":{}})",
                  R"({"playData":{"a":1}})"},
        MergeCase{"hp_kept_at_full", R"({"data":{"currentHp":7}})",
                  R"({"currentHp":20,"maxHp":20})", R"({"currentHp":7,"maxHp":20})"},
        MergeCase{"hp_equal_to_new_max", R"({"data":{"currentHp":20}})",
                  R"({"currentHp":20,"maxHp":20})", R"({"currentHp":20,"maxHp":20})"},
        MergeCase{"hp_sent_below_max", R"({"data":{"currentHp":7}})",
                  R"({"currentHp":15,"maxHp":20})", R"({"currentHp":15,"maxHp":20})"},
        MergeCase{"hp_tracked_in_playdata", R"({"data":{"currentHp":7}})",
                  R"({"currentHp":20,"maxHp":20,"playData":{"currentHp":12}})",
                  R"({"currentHp":20,"maxHp":20,"playData":{"currentHp":12}})"},
        MergeCase{"hp_added_when_both_missing", R"({"data":{"currentHp":7}})", R"({"name":"A"})",
                  R"({"name":"A","currentHp":7})"},
        MergeCase{"hp_text_and_fraction", R"({"data":{"currentHp":"7"}})",
                  R"({"currentHp":20.9,"maxHp":" 20 "})", R"({"currentHp":7,"maxHp":" 20 "})"},
        MergeCase{"hp_conversion_fails", R"({"data":{"currentHp":7}})",
                  R"({"currentHp":20,"maxHp":"zwanzig"})", R"({"currentHp":20,"maxHp":"zwanzig"})"},
        MergeCase{"hp_stored_null", R"({"data":{"currentHp":null}})",
                  R"({"currentHp":20,"maxHp":20})", R"({"currentHp":20,"maxHp":20})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CharacterMerge, UnusableStoredPlayDataThrows) {
  json data = parse_json(R"({"playData":{"a":1}})");
  EXPECT_THROW(merge_character(data, parse_json(R"({"data":{"playData":[1]}})")), std::exception);
  EXPECT_THROW(merge_character(data, parse_json(R"([1])")), std::exception);
  EXPECT_THROW(merge_character(data, parse_json(R"({"data":"x"})")), std::exception);
}

TEST(WholeNumber, ConvertsLikeTheStoredFilesNeed) {
  EXPECT_EQ(json_values::to_whole_number(json(7)), 7);
  EXPECT_EQ(json_values::to_whole_number(json(-7.9)), -7);
  EXPECT_EQ(json_values::to_whole_number(json(true)), 1);
  EXPECT_EQ(json_values::to_whole_number(json("15")), 15);
  EXPECT_EQ(json_values::to_whole_number(json(" -3\n")), -3);
  EXPECT_EQ(json_values::to_whole_number(json("+4")), 4);
  for (const char* bad : {"stark", "", "1.5", "1e3", "-", "99999999999999999999"})
    EXPECT_EQ(json_values::to_whole_number(json(bad)), std::nullopt) << bad;
  EXPECT_EQ(json_values::to_whole_number(json(nullptr)), std::nullopt);
  EXPECT_EQ(json_values::to_whole_number(json::array()), std::nullopt);
}

TEST(StripExtension, TakesTheLastDotOfTheLastSegment) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c :
       {Case{"Handout.txt", "Handout"}, Case{"Alte_Karte.md", "Alte_Karte"}, Case{"a.b.c", "a.b"},
        Case{".bashrc", ".bashrc"}, Case{"..x", "..x"}, Case{"dir.d/name", "dir.d/name"},
        Case{"dir\\x.y", "dir\\x"}, Case{"a.", "a"}, Case{"x/.y", "x/.y"}, Case{"noext", "noext"}})
    EXPECT_EQ(strip_extension(c.in), c.out) << c.in;
}

TEST(FileManager, CreatesTheLibraryFolders) {
  TempLibrary lib;
  FileManager fm(lib.root() / "deep" / "library");
  for (const char* f :
       {"creatures", "npcs", "items", "stories", "documents", "characters", "spells"})
    EXPECT_TRUE(std::filesystem::is_directory(lib.root() / "deep/library" / f)) << f;
  EXPECT_FALSE(std::filesystem::exists(lib.root() / "deep/library/others"));
}

TEST(FileManager, SavesTheStoredFormsByteForByte) {
  TempLibrary lib;
  FileManager fm(lib.root());
  json rec = parse_json(
      R"({"type":"npc","data":{"name":"Mira  Öl\t","cr":1.0},"markdown":"# Mira\r\nÖl",)"
      R"("extraFiles":[{"name":"Brief_an_Ülf.txt","content":"Hallo"},{"name":"Leer","content":""}]})");
  json result = fm.save_entity(rec);
  std::string docs = (lib.root() / "documents").string();
  EXPECT_EQ(
      result.dump(),
      json({{"name", "Mira  Öl\t"},
            {"type", "npc"},
            {"path", (lib.root() / "npcs/Mira Öl.md").string()},
            {"extraFilesSaved",
             json::array({json({{"name", "Brief_an_Ülf"}, {"path", docs + "/Brief_an_Ülf.md"}})})},
            {"success", true}})
          .dump());
  EXPECT_EQ(lib.read("npcs/Mira Öl.md"), "# Mira\r\nÖl");
  EXPECT_EQ(lib.read("npcs/Mira Öl.json"),
            "{\n    \"type\": \"npc\",\n    \"data\": {\n        \"name\": \"Mira  Öl\\t\",\n      "
            "  \"cr\": 1.0\n"
            "    },\n    \"markdown\": \"# Mira\\r\\nÖl\",\n    \"extraFiles\": [\n        {\n"
            "            \"name\": \"Brief_an_Ülf.txt\",\n            \"content\": \"Hallo\"\n     "
            "   },\n"
            "        {\n            \"name\": \"Leer\",\n            \"content\": \"\"\n        "
            "}\n    ]\n}");
  EXPECT_EQ(lib.read("documents/Brief_an_Ülf.md"), "Hallo");
  EXPECT_EQ(
      lib.read("documents/Brief_an_Ülf.json"),
      "{\n    \"type\": \"document\",\n    \"data\": {\n        \"name\": \"Brief an \\u00dclf\",\n"
      "        \"type\": \"Dokument\"\n    }\n}");
  EXPECT_FALSE(lib.exists("documents/Leer.md"));
}

TEST(FileManager, SaveFailuresAnswerNull) {
  TempLibrary lib;
  FileManager fm(lib.root());
  EXPECT_TRUE(fm.save_entity(parse_json(R"({"data":"x"})")).is_null());
  EXPECT_TRUE(fm.save_entity(parse_json(R"({"data":{"name":5}})")).is_null());
  EXPECT_TRUE(fm.save_entity(parse_json(R"({"data":{"name":"A"},"markdown":7})")).is_null());
  EXPECT_FALSE(lib.exists("others/A.md"));
  // extraFiles null: the entry's own files stay, the answer is null.
  EXPECT_TRUE(fm.save_entity(parse_json(R"({"data":{"name":"B"},"extraFiles":null})")).is_null());
  EXPECT_TRUE(lib.exists("others/B.json"));
}

TEST(FileManager, UpdatesOnlyLibraryEntryFiles) {
  TempLibrary lib;
  FileManager fm(lib.root() / "lib");
  std::string npcs = (lib.root() / "lib/npcs").string();
  json upd = parse_json(R"({"data":{"name":"Mira"},"markdown":"neu"})");
  EXPECT_TRUE(fm.save_updated_entity(npcs + "/Mira.md", upd));
  EXPECT_EQ(lib.read("lib/npcs/Mira.md"), "neu");
  EXPECT_TRUE(fm.save_updated_entity(npcs + "/Mira.json", parse_json(R"({"data":{}})")));
  EXPECT_EQ(lib.read("lib/npcs/Mira.md"), "neu");  // no markdown member: untouched
  EXPECT_EQ(lib.read("lib/npcs/Mira.json"), "{\n    \"data\": {}\n}");

  lib.write("outside.json", "keep");
  for (std::string bad : {(lib.root() / "outside.json").string(), npcs + "/../../outside.json",
                          npcs + "/Mira.txt", npcs + "/Mira", std::string("/etc/passwd")})
    EXPECT_FALSE(fm.save_updated_entity(bad, upd)) << bad;
  EXPECT_EQ(lib.read("outside.json"), "keep");

  // A DM document: its Markdown alone.
  EXPECT_TRUE(fm.save_updated_entity(npcs + "/Mira_DM.md", parse_json(R"({"markdown":"geheim"})")));
  EXPECT_EQ(lib.read("lib/npcs/Mira_DM.md"), "geheim");
  EXPECT_FALSE(lib.exists("lib/npcs/Mira_DM.json"));
  EXPECT_EQ(lib.read("lib/npcs/Mira.json"), "{\n    \"data\": {}\n}");
}

TEST(FileManager, CacheIsDroppedOnlyBySaves) {
  TempLibrary lib;
  FileManager fm(lib.root());
  auto first = fm.get_all_files_optimized();
  EXPECT_EQ(fm.get_all_files_optimized(), first);  // the same bytes
  lib.write("npcs/Hand.md", "# Hand");
  EXPECT_EQ(parse_json(*fm.get_all_files_optimized())["npcs"].size(), 0u);
  EXPECT_EQ(fm.get_category_details("npcs").size(), 1u);
  ASSERT_FALSE(fm.save_entity(parse_json(R"({"type":"item","data":{"name":"Seil"}})")).is_null());
  auto after_text = fm.get_all_files_optimized();
  EXPECT_NE(after_text, first);
  json after = parse_json(*after_text);
  EXPECT_EQ(after["npcs"].size(), 1u);
  EXPECT_EQ(after["items"].size(), 1u);
  std::vector<std::string> keys;
  for (auto& [k, v] : after.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"creatures", "items", "npcs", "characters", "stories",
                                            "documents", "spells"}));
}

// With the library watched (Api's LibraryWatcher announces outside changes), the
// cached listing changes card by card with what is announced: a save shows its entry;
// a file written by hand shows once it is announced.
TEST(FileManager, WatchedCacheFollowsAnnouncedPaths) {
  TempLibrary lib;
  FileManager fm(lib.root());
  lib.write("npcs/Alt.md", "# Alt");
  auto stale = fm.get_all_files_optimized();
  fm.follow_changes_per_path();  // drops what was cached before
  auto first = fm.get_all_files_optimized();
  EXPECT_NE(first, stale);
  EXPECT_EQ(fm.get_all_files_optimized(), first);  // the same bytes
  lib.write("npcs/Hand.md", "# Hand");
  ASSERT_FALSE(fm.save_entity(parse_json(R"({"type":"item","data":{"name":"Seil"}})")).is_null());
  auto after_text = fm.get_all_files_optimized();
  EXPECT_NE(after_text, first);
  json after = parse_json(*after_text);
  EXPECT_EQ(after["items"].size(), 1u);
  EXPECT_EQ(after["npcs"].size(), 1u);  // only Alt: Hand is not announced yet
  fm.changes().written(lib.root() / "npcs/Hand.md");
  after = parse_json(*fm.get_all_files_optimized());
  EXPECT_EQ(after["npcs"].size(), 2u);
  std::vector<std::string> keys;
  for (auto& [k, v] : after.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"creatures", "items", "npcs", "characters", "stories",
                                            "documents", "spells"}));
}

}  // namespace
}  // namespace karvelt
