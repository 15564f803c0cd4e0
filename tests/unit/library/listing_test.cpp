#include "library/listing.h"

#include <gtest/gtest.h>

#include "temp_library.h"

namespace karvelt {
namespace {

struct ScanCase {
  const char* text;
  std::optional<std::string> title;
  std::optional<std::string> image;
};

class PreviewScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(PreviewScanTest, FindsTitleAndImage) {
  MarkdownPreview p = scan_markdown_preview(GetParam().text);
  EXPECT_EQ(p.title, GetParam().title) << GetParam().text;
  EXPECT_EQ(p.image, GetParam().image) << GetParam().text;
}

const std::nullopt_t none = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Cases, PreviewScanTest,
    ::testing::Values(
        ScanCase{"# Der alte Turm \nText\n![Karte](maps/turm.png)\n", "Der alte Turm",
                 "maps/turm.png"},
        ScanCase{"#  \u00A0Titel\t\n", "Titel", none},
        // The title must open the text; "#Titel" and a title on a later line are none.
        ScanCase{"#Titel\n", none, none}, ScanCase{"\n# Titel\n", none, none},
        ScanCase{"# ", "", none},
        // Empty alt text and empty target; the target ends at the first ")".
        ScanCase{"![](x.png)", none, "x.png"}, ScanCase{"![a]()", none, ""},
        ScanCase{"![a](b(c).png)", none, "b(c"},
        // Shortest alt text: the first "](" after "![".
        ScanCase{"![a](b) ![c](d)", none, "b"}, ScanCase{"![]](x)", none, "x"},
        // Neither part crosses a line feed; the next line may still match.
        ScanCase{"![a\n](b)\n![c](d)", none, "d"}, ScanCase{"![a](b\n)", none, none},
        ScanCase{"![a] (b)", none, none},
        // HTML images: both quotes, up to the next quote of either kind.
        ScanCase{"<img src=\"p.png\">", none, "p.png"},
        ScanCase{"<img alt='x' src='q.png'>", none, "q.png"},
        ScanCase{"<img src=\"mixed'.png\">", none, "mixed"},
        ScanCase{"<img src=p.png src='r.png'>", none, "r.png"},
        ScanCase{"<IMG SRC='u.png'>", none, none}, ScanCase{"<img\nsrc='u.png'>", none, none},
        ScanCase{"<img src='open\n'>", none, none},
        // A Markdown image anywhere wins over an earlier HTML image.
        ScanCase{"<img src='h.png'>\n![m](m.png)", none, "m.png"}));

TEST(PreviewHead, ReadsAtMost4096Characters) {
  TempLibrary lib;
  std::string filler;
  for (int i = 0; i < 4090; ++i) filler += "ä";  // two bytes each: the cut counts characters
  lib.write("a.md", filler + "\r\n![x](near.png)");
  lib.write("b.md", filler + "![x](y.png)");
  std::string head = read_text_head(lib.root() / "a.md", kPreviewHeadChars);
  EXPECT_EQ(head, filler + "\n![x](");
  EXPECT_EQ(scan_markdown_preview(head).image, std::nullopt);
  EXPECT_EQ(scan_markdown_preview(read_text_head(lib.root() / "b.md", kPreviewHeadChars)).image,
            std::nullopt);
  lib.write("c.md", filler + "![](z)");
  EXPECT_EQ(scan_markdown_preview(read_text_head(lib.root() / "c.md", kPreviewHeadChars)).image,
            "z");
}

TEST(PreviewHead, InvalidUtf8FailsOnlyWithinTheHead) {
  TempLibrary lib;
  lib.write("bad.md", "# T\n\xFF");
  EXPECT_THROW(read_text_head(lib.root() / "bad.md", kPreviewHeadChars), std::runtime_error);
  lib.write("late.md", std::string(5000, 'x') + "\xFF");
  EXPECT_NO_THROW(read_text_head(lib.root() / "late.md", kPreviewHeadChars));
}

TEST(SortByName, ComparesCodePoints) {
  json list = json::array();
  for (const char* n : {"apfel", "Äxte", "Zwerg", "b", "B", "apfel"})
    list.push_back(json{{"name", n}, {"path", std::string("/") + n + std::to_string(list.size())}});
  sort_by_name(list);
  std::vector<std::string> names, paths;
  for (auto& p : list) names.push_back(p["name"]), paths.push_back(p["path"]);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "Zwerg", "apfel", "apfel", "b", "Äxte"}));
  EXPECT_EQ(paths[2], "/apfel0");  // stable: equal names keep the folder's order
  EXPECT_EQ(paths[3], "/apfel5");
}

TEST(ParsePreview, CompanionFirstThenMarkdownFallback) {
  TempLibrary lib;
  lib.write("creatures/Goblin.md", "# Anderer Titel\n");
  lib.write("creatures/Goblin.json",
            R"({"data":{"name":"Goblin der Große","imageUrl":"img/g.png"}})");
  json g = parse_file_preview(lib.root() / "creatures", "Goblin.md", "creatures");
  EXPECT_EQ(g.dump(), json({{"name", "Goblin der Große"},
                            {"path", (lib.root() / "creatures/Goblin.md").string()},
                            {"imageUrl", "img/g.png"},
                            {"type", "creatures"}})
                          .dump());

  // A companion with a name but no image: the Markdown title wins.
  lib.write("npcs/Mira.md", "# Mira die Weise\n<img src='m.png'>");
  lib.write("npcs/Mira.json", R"({"data":{"name":"Mira"}})");
  json m = parse_file_preview(lib.root() / "npcs", "Mira.md", "npcs");
  EXPECT_EQ(m["name"], "Mira die Weise");
  EXPECT_EQ(m["imageUrl"], "m.png");

  // Flat record: the top level only; an empty data image falls back to the top level.
  lib.write("items/Flat.md", "");
  lib.write("items/Flat.json", R"({"name":"Flach","imageUrl":"f.png","data":{"imageUrl":""}})");
  json f = parse_file_preview(lib.root() / "items", "Flat.md", "items");
  EXPECT_EQ(f["name"], "Flach");
  EXPECT_EQ(f["imageUrl"], "f.png");

  // No companion, no title: the file name with spaces for "_".
  lib.write("stories/Alter_Turm.md", "Nur Text");
  json t = parse_file_preview(lib.root() / "stories", "Alter_Turm.md", "stories");
  EXPECT_EQ(t["name"], "Alter Turm");
  EXPECT_EQ(t["imageUrl"], "");
}

TEST(ParsePreview, BrokenCompanionKeepsFileNameAndFallsBack) {
  TempLibrary lib;
  lib.write("x.md/Kiste.md", "![](k.png)");  // a folder whose name holds ".md"
  lib.write("x.md/Kiste.json", "{not json");
  json k = parse_file_preview(lib.root() / "x.md", "Kiste.md", "x.md");
  EXPECT_EQ(k["name"], "Kiste");
  EXPECT_EQ(k["imageUrl"], "k.png");

  lib.write("x.md/Num.md", "");
  lib.write("x.md/Num.json", R"({"data":{"name":42,"imageUrl":["a"]}})");
  json n = parse_file_preview(lib.root() / "x.md", "Num.md", "x.md");
  EXPECT_EQ(n["name"], "Num");  // a name that is not text is passed over
  EXPECT_EQ(n["imageUrl"], "");
}

TEST(ParsePreview, CompanionPathReplacesOnlyTheFinalSuffix) {
  EXPECT_EQ(json_companion("/lib/a.md/b.md"), "/lib/a.md/b.json");
  EXPECT_EQ(json_companion("/lib/a.json"), "/lib/a.json");
}

TEST(CategoryListing, FolderNamesThatLeaveTheRootListNothing) {
  for (const char* bad : {".", "..", "a/b", "../x", "a\\b", "/etc"})
    EXPECT_FALSE(is_plain_folder_name(bad)) << bad;
  for (const char* ok : {"npcs", "...", "a.b", ""}) EXPECT_TRUE(is_plain_folder_name(ok)) << ok;
}

}  // namespace
}  // namespace karvelt
