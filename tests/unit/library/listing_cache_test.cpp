#include "library/listing_cache.h"

#include <gtest/gtest.h>

#include <random>

#include "library/file_manager.h"
#include "library/listing.h"
#include "temp_library.h"

namespace karvelt {
namespace {
namespace fs = std::filesystem;

const std::vector<std::string> kFolders = listing_folders();

// The listing as the cards' own builder gives it, serialised by the JSON library:
// the cached text must be these bytes.
std::string expected(const TempLibrary& lib) {
  json all = json::object();
  for (const std::string& f : kFolders) all[f] = category_listing(lib.root() / f, f);
  return dump_compact(all);
}

void fill(const TempLibrary& lib) {
  lib.write("creatures/Goblin.md", "# Goblin\n");
  lib.write("creatures/Goblin.json",
            R"({"type":"creature","data":{"name":"Goblin der Große","imageUrl":"img/g.png"}})");
  lib.write("creatures/Ork.md", "Kein Titel\n<img src='o.png'>");
  lib.write("creatures/Zwerg.md", "# Zwerg");
  lib.write("creatures/apfel.md", "# apfel");
  lib.write("creatures/Äxte.md", "# Äxte");
  // Equal names: the folder's listing order decides.
  lib.write("npcs/a_1.md", "# Gleich");
  lib.write("npcs/a_2.md", "# Gleich");
  lib.write("npcs/a_3.md", "# Gleich");
  // Text that needs escapes, a broken companion, a data URL.
  lib.write("items/Zitat.md", "# \"Der\" \\ Rabe\t\x01");
  lib.write("items/Kaputt.md", "# Kaputt");
  lib.write("items/Kaputt.json", "{nicht json");
  lib.write("items/Bild.md", "x");
  lib.write("items/Bild.json", R"({"imageUrl":"data:image/png;base64,AAAA","name":"Bild"})");
  // A malformed file name, a DM document, a folder that ends in ".md".
  lib.write("characters/Lat\xe9in.md", "kein Titel");
  lib.write("characters/Held.md", "# Held");
  lib.write("characters/Held_DM.md", "# Held (DM)");
  fs::create_directories(lib.root() / "stories" / "Ordner.md");
  lib.write("stories/Ordner.md/inner.md", "# Innen");
  fs::create_directories(lib.root() / "documents");
}

TEST(ListingCache, TextIsTheSerialisedListing) {
  TempLibrary lib;
  fill(lib);
  ListingCache cache(lib.root(), kFolders);
  auto text = cache.text();
  EXPECT_EQ(*text, expected(lib));
  EXPECT_EQ(cache.text(), text);  // the same bytes until something changes
  EXPECT_EQ(cache.held(), text);
}

// Each change named by path: only those cards are made again, and the text equals
// a full listing made afterwards.
TEST(ListingCache, ChangedPathsGiveTheFullListing) {
  TempLibrary lib;
  fill(lib);
  ListingCache cache(lib.root(), kFolders);
  cache.text();
  struct Step {
    const char* what;
    std::function<std::vector<fs::path>()> change;
  };
  const fs::path r = lib.root();
  std::vector<Step> steps = {
      {"companion renames the card",
       [&] {
         lib.write("creatures/Ork.json", R"({"data":{"name":"Aaron der Ork"}})");
         return std::vector<fs::path>{r / "creatures/Ork.json"};
       }},
      {"new file copied in",
       [&] {
         lib.write("npcs/Neu.md", "# Mittendrin");
         return std::vector<fs::path>{r / "npcs/Neu.md"};
       }},
      {"equal name added",
       [&] {
         lib.write("npcs/a_0.md", "# Gleich");
         return std::vector<fs::path>{r / "npcs/a_0.md"};
       }},
      {"file deleted",
       [&] {
         fs::remove(r / "creatures/Zwerg.md");
         return std::vector<fs::path>{r / "creatures/Zwerg.md"};
       }},
      {"renamed",
       [&] {
         fs::rename(r / "creatures/apfel.md", r / "creatures/birne.md");
         return std::vector<fs::path>{r / "creatures/apfel.md", r / "creatures/birne.md"};
       }},
      {"companion removed",
       [&] {
         fs::remove(r / "creatures/Goblin.json");
         return std::vector<fs::path>{r / "creatures/Goblin.json"};
       }},
      {"folder replaced as a whole",
       [&] {
         fs::remove_all(r / "documents");
         lib.write("documents/Brief.md", "# Brief");
         return std::vector<fs::path>{r / "documents"};
       }},
      {"paths outside the listing",
       [&] {
         lib.write("others/x.md", "# x");
         lib.write("stories/Ordner.md/tiefer.md", "# y");
         return std::vector<fs::path>{r / "others/x.md", r / "stories/Ordner.md/tiefer.md",
                                      fs::path("/elsewhere/a.md")};
       }},
  };
  for (const Step& s : steps) {
    auto before = cache.text();
    cache.changed(s.change());
    auto after = cache.text();
    EXPECT_EQ(*after, expected(lib)) << s.what;
  }
  // A burst of random edits at once.
  std::mt19937 rng(5);
  std::vector<fs::path> burst;
  for (int i = 0; i < 300; ++i) {
    std::string f = kFolders[rng() % kFolders.size()] + "/b" + std::to_string(rng() % 60);
    if (rng() % 4 == 0) {
      fs::remove(r / (f + ".md"));
    } else {
      lib.write(f + ".md", "# B" + std::to_string(rng() % 20));
      if (rng() % 2) lib.write(f + ".json", R"({"name":"J)" + std::to_string(rng() % 20) + "\"}");
    }
    burst.push_back(r / (f + ".md"));
    burst.push_back(r / (f + ".json"));
  }
  cache.changed(burst);
  EXPECT_EQ(*cache.text(), expected(lib));
}

// A full listing copies companion images as their JSON bytes where those are the
// dump's own, and opens without asking their status the files the folder showed as
// regular: escapes of every kind, links, a companion that is a folder and an entry
// whose companion is missing must still give the bytes of the cards' own builder.
TEST(ListingCache, CardsFromRawBytesAndListedTypesAreTheBuildersBytes) {
  TempLibrary lib;
  fill(lib);
  lib.write("creatures/Esc.md", "x");
  lib.write("creatures/Esc.json",
            R"({"data":{"name":"Esc \u00e4 \"q\"","imageUrl":"http:\/\/h\/a\u00e4.png"}})");
  lib.write("creatures/Quote.md", "x");
  lib.write("creatures/Quote.json", R"({"data":{"name":"Q","imageUrl":"a\"b\\c\nd\te\/"}})");
  lib.write("creatures/Plain.md", "x");
  lib.write("creatures/Plain.json", R"({"imageUrl":"p\"q.png","data":{"imageUrl":""}})");
  lib.write("items/Ziel.json", R"({"data":{"name":"Verlinkt","imageUrl":"l.png"}})");
  lib.write("items/Link.md", "# Link");
  fs::create_symlink("Ziel.json", lib.root() / "items" / "Link.json");
  lib.write("items/Ordner.md", "# Ordner");
  fs::create_directories(lib.root() / "items" / "Ordner.json");
  lib.write("npcs/ziel_md.txt", "# Aus dem Link\n![k](k.png)");
  fs::create_symlink("ziel_md.txt", lib.root() / "npcs" / "Md_Link.md");
  fs::create_symlink("nirgends", lib.root() / "npcs" / "Tot.md");
  ListingCache cache(lib.root(), kFolders);
  EXPECT_EQ(*cache.text(), expected(lib));
}

// A full listing puts its text into the memory of the last one only when no answer
// holds that any more: a text handed out stays as it was.
TEST(ListingCache, AHeldTextIsNeverWrittenOver) {
  TempLibrary lib;
  fill(lib);
  ListingCache cache(lib.root(), kFolders);
  auto first = cache.text();
  const std::string first_bytes = *first;
  lib.write("npcs/Neu.md", "# Neu");
  cache.drop();
  auto second = cache.text();
  EXPECT_EQ(*first, first_bytes);
  EXPECT_EQ(*second, expected(lib));
  first.reset();
  second.reset();
  // Nobody holds the text now: the next one is made in its memory.
  lib.write("npcs/Noch.md", "# Noch einer");
  cache.drop();
  EXPECT_EQ(*cache.text(), expected(lib));
}

TEST(ListingCache, DropListsEverythingAgain) {
  TempLibrary lib;
  fill(lib);
  FileManager fm(lib.root());
  auto first = fm.get_all_files_optimized();
  lib.write("npcs/Hand.md", "# Hand");  // not announced: not seen yet
  EXPECT_EQ(fm.get_all_files_optimized(), first);
  fm.invalidate_cache();
  EXPECT_EQ(*fm.get_all_files_optimized(), expected(lib));
}

}  // namespace
}  // namespace karvelt
