// The search through the candidate index against the rules applied entry by entry
// (lore_score) and against CPython's difflib, over libraries built to catch the
// places where finding candidates differs from scanning: a keyword inside a longer
// word, repeated words, punctuation, non-ASCII names, names inside words, long
// names, and the index after edits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "common/json_io.h"
#include "common/text.h"
#include "lore/lore_manager.h"
#include "platform/process.h"

namespace karvelt {
namespace {
namespace fs = std::filesystem;

class Library {
 public:
  Library() {
    static std::atomic<int> n{0};
    root_ = fs::temp_directory_path() /
            ("kv-search-" + std::to_string(::getpid()) + "-" + std::to_string(n++)) / "library";
    fs::create_directories(root_);
  }
  ~Library() { fs::remove_all(root_.parent_path()); }
  const fs::path& root() const { return root_; }
  fs::path write(const std::string& rel, const json& record) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    write_json_file(p, record, 4, JsonEscape::kKeepUnicode);
    return p;
  }

 private:
  fs::path root_;
};

json npc(const std::string& name, const std::string& description = "",
         const std::string& bio = "") {
  json data = json::object();
  data["name"] = name;
  if (!description.empty()) data["description"] = description;
  if (!bio.empty()) data["bio"] = bio;
  return json{{"type", "npc"}, {"data", data}};
}

using Scored = std::vector<std::pair<int, std::string>>;  // score, path

// The rules entry by entry, ranked as the search ranks.
Scored by_the_rules(const LoreManager& lore, const std::string& query, size_t limit) {
  Scored hits;
  auto q = LoreQuery::prepare(query);
  if (!q) return hits;
  for (const auto& e : lore.entries()) {
    int s = lore_score(*q, *e);
    if (s > 0) hits.emplace_back(s, e->path);
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

Scored searched(const LoreManager& lore, const std::string& query, size_t limit) {
  Scored out;
  for (const auto& [score, e] : lore.search_scored(query, limit)) out.emplace_back(score, e->path);
  return out;
}

// `count` consecutive CJK ideographs from U+4E00 + `from`: long texts in which
// no code point is common.
std::string cjk_run(int from, int count) {
  std::u32string s;
  for (int i = 0; i < count; ++i) s.push_back(static_cast<char32_t>(0x4E00 + from + i));
  return to_utf8(s);
}

// Words whose characters beyond ASCII share lead bytes with white space (0xC2,
// 0xE2, 0xE3, 0xF0) without being white space, between every kind of white space
// the tokeniser knows, each after a run of padding of another length so that
// words and separators fall on every place of a sixteen-byte block and across it.
const std::vector<std::string> kTrickyWords = {
    "ab\u00ABcd\u00BBef", "mitte\u00B7punkt",    "gedanken\u2013strich", "\u201Ezitat\u201C",
    "kreis\u3001punkt",   "emoji\U0001F600wort", "gr\u00FC\u00DFe",      "\u00BFwarum"};
const std::vector<std::string> kSeparators = {" ",      "\t",     "\n",     "\x1c",
                                              "\x1f",   "\u0085", "\u00A0", "\u1680",
                                              "\u2003", "\u2028", "\u205F", "\u3000"};

std::string tricky_text() {
  std::string text;
  for (size_t k = 0; k < 40; ++k) {
    text += std::string(k % 19, 'p');
    text += kSeparators[k % kSeparators.size()];
    text += kTrickyWords[k % kTrickyWords.size()];
    text += kSeparators[(k * 5 + 3) % kSeparators.size()];
  }
  return text;
}

// Entries chosen so that each way of finding candidates is exercised.
void fill(Library& lib) {
  lib.write("stories/tricky.json", npc("Grenzg\u00E4nger", tricky_text()));
  lib.write("npcs/drache.json", npc("Smaug", "Ein alter Drache, der im Drachenhort lebt."));
  lib.write("npcs/hort.json",
            npc("Hortwächter", "wacht über den drachenhort, (drache) und drache?"));
  lib.write("npcs/mira.json", npc("Mira", "Heilerin im Tempel", "sie heilt drache, zwerg"));
  lib.write("npcs/al.json", npc("Al"));
  lib.write("npcs/goblin.json", npc("Goblinkönig", "König der Goblins"));
  lib.write("npcs/lucja.json", npc("Łucja Ærwinsdóttir", "Kundschafterin aus Ødegard"));
  lib.write("npcs/sisyphos.json", npc("ΣΊΣΥΦΟΣ", "Der Steinroller"));
  lib.write("npcs/istanbul.json", npc("İstanbul Händler", "verkauft Öl"));
  lib.write("npcs/nbsp.json", npc("Nebel\u00A0Wanderer", "geht\u00A0durch\u2003den Nebel"));
  lib.write("npcs/quote.json", npc("\"Der Rabe\"", "krächzt: nimmermehr!"));
  lib.write("npcs/zahl.json", json{{"name", 4242}, {"bio", "eine Zahl als Name"}});
  lib.write("creatures/long.json",
            npc(std::string(120, 'a') + " " + std::string(110, 'b') + " Riese", "sehr lang"));
  // Names beyond 255 code points: their counts no longer fit the byte sums of the
  // histogram pass, one of them with a count capped at 255.
  lib.write("creatures/cjk.json", npc(cjk_run(0, 300), "uralt"));
  lib.write("creatures/capped.json",
            npc(std::string(150, 'x') + "z" + std::string(150, 'x'), "viele x"));
  lib.write("creatures/wolf.json", npc("Wolf", "Wolf Wolf Wölfe wolfsrudel"));
  lib.write("creatures/sub/tief/ork.json", npc("Ork", "Ork aus der Tiefe"));
  lib.write("items/schwert.json",
            json{{"name", "Schwert"}, {"description", "Drachentöter-Klinge"}});
  lib.write("items/leer.json",
            json{{"title", "Karte"}, {"plot", json::array({"Drache", "Krone"})}});
}

// Close to the 300-ideograph name (ratio 598 / 751), and long enough together with
// it that the bound needs more common characters than a byte holds.
const std::string kLongQuestion = "X" + cjk_run(1, 299) + " " + std::string(150, 'q');

const std::vector<std::string> kQuestions = {
    kLongQuestion,
    std::string(500, 'x'),  // capped counts on both sides
    "Wer ist Mira?",
    "drache",                        // inside "drachenhort", and exactly
    "drache drache drache",          // repeated word
    "Wo lebt der Drache?",           // punctuation kept in the word
    "(drache) drache? drache,",      // punctuation inside the text's tokens
    "Alle Goblins greifen an",       // "Al" inside a word of the question
    "Der Goblinkonig greift an",     // ratio of a word and a name
    "goblinkonig",                   // ratio of the whole question
    "Was weiß Łucja über Ødegard?",  // non-ASCII name and keyword
    "Erzähl von σίσυφος",            // final sigma, lower-cased on both sides
    "Was kostet Öl bei i̇stanbul händler?",
    "nebel wanderer durch den nebel",  // a name with a non-breaking space
    "\"der rabe\" sagt nimmermehr",
    "4242",
    "wolf wolf wölfe",
    "riese " + std::string(120, 'a'),
    "Ork Schwert Karte Krone",
    "ein zwei drei",
    "a",
    // Words of the text above: each found although its characters beyond ASCII
    // begin like white space, and "pppp" inside the padding runs.
    "ab\u00ABcd\u00BBef mitte\u00B7punkt gedanken\u2013strich",
    "\u201Ezitat\u201C kreis\u3001punkt emoji\U0001F600wort gr\u00FC\u00DFe \u00BFwarum pppp",
    "\u2013strich punkt\u00A0",
};

TEST(LoreSearchCandidates, SameHitsAsTheRulesEntryByEntry) {
  Library lib;
  fill(lib);
  LoreManager lore(lib.root());
  for (const std::string& q : kQuestions)
    for (size_t limit : {size_t{1}, size_t{3}, size_t{1000}})
      EXPECT_EQ(searched(lore, q, limit), by_the_rules(lore, q, limit)) << q << " / " << limit;
  const Scored long_name = searched(lore, kLongQuestion, 1);
  ASSERT_EQ(long_name.size(), 1u);
  EXPECT_EQ(long_name[0].first, 30);
  EXPECT_NE(long_name[0].second.find("cjk.json"), std::string::npos);
}

// Entries edited, added, renamed and removed through update_paths, the index
// compared after each step with the rules and, at the end, with a fresh build.
TEST(LoreSearchCandidates, StaysExactThroughEdits) {
  Library lib;
  fill(lib);
  LoreManager lore(lib.root());
  std::mt19937 rng(7);
  const std::vector<std::string> names = {"Drachenfürst", "Al", "Mira",  "Wolfgang", "Łucja",
                                          "Rabe",         "Öl", "Nebel", "Goblin"};
  const std::vector<std::string> words = {"drache", "Höhle",       "nebel", "wolf",
                                          "krone",  "drachenhort", "ørk",   "gift?"};
  std::vector<fs::path> written;
  for (int step = 0; step < 150; ++step) {
    std::vector<fs::path> changed;
    int action = static_cast<int>(rng() % 4);
    if (action == 0 || written.empty()) {
      fs::path p = lib.write("npcs/gen/n" + std::to_string(step) + ".json",
                             npc(names[rng() % names.size()] + " " + std::to_string(step % 5),
                                 words[rng() % words.size()] + " " + words[rng() % words.size()]));
      written.push_back(p);
      changed.push_back(p);
    } else if (action == 1) {
      fs::path p = written[rng() % written.size()];
      lib.write(fs::relative(p, lib.root()).string(),
                npc(names[rng() % names.size()], words[rng() % words.size()]));
      changed.push_back(p);
    } else if (action == 2) {
      size_t k = rng() % written.size();
      fs::path to = written[k].parent_path() / ("r" + std::to_string(step) + ".json");
      fs::rename(written[k], to);
      changed = {written[k], to};
      written[k] = to;
    } else {
      size_t k = rng() % written.size();
      fs::remove(written[k]);
      changed.push_back(written[k]);
      written.erase(written.begin() + static_cast<long>(k));
    }
    lore.update_paths(changed);
    const std::string& q = kQuestions[rng() % kQuestions.size()];
    // New files stand last until their folder is listed again a moment later, which
    // puts them in their walking place: the two sides are compared on one state of
    // the index (the candidate path's answer the same before and after the rules').
    // Both limits: a small one cuts ties by index order while new slots have not
    // been placed yet, a large one returns every hit.
    for (size_t limit : {size_t{3}, size_t{1000}}) {
      Scored got, rules;
      for (;;) {
        got = searched(lore, q, limit);
        rules = by_the_rules(lore, q, limit);
        if (searched(lore, q, limit) == got) break;
      }
      ASSERT_EQ(got, rules) << "step " << step << ", limit " << limit << ": " << q;
    }
  }
  lore.wait_settled();
  LoreManager full(lib.root());
  auto a = lore.entries(), b = full.entries();
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i]->path, b[i]->path) << i;
    EXPECT_EQ(a[i]->name, b[i]->name) << i;
    EXPECT_EQ(a[i]->text, b[i]->text) << i;
  }
}

// Ties are cut by index order, also once files added later have been put in their
// walking place between older ones (their slots then no longer follow that order).
TEST(LoreSearchCandidates, TiesFollowTheIndexOrderAfterLaterFiles) {
  Library lib;
  for (int i = 0; i < 5; ++i)
    lib.write("a/alt" + std::to_string(i) + ".json", npc("Alt " + std::to_string(i), "ein drache"));
  LoreManager lore(lib.root());
  for (int i = 0; i < 5; ++i) {
    for (std::string dir : {"b/neu", "a/neu"}) {
      fs::path p = lib.write(dir + std::to_string(i) + ".json",
                             npc("Neu " + dir + std::to_string(i), "noch ein drache"));
      lore.update_paths({p});
    }
  }
  lore.wait_settled();
  for (size_t limit = 1; limit <= 16; ++limit)
    EXPECT_EQ(searched(lore, "drache", limit), by_the_rules(lore, "drache", limit)) << limit;
}

// The scores against CPython's difflib over the same index: the candidate path
// must give the reference's hit lists exactly.
TEST(LoreSearchCandidates, EqualsCPythonDifflib) {
  if (run_command({"python3", "-c", "import difflib"}, 20000).exit_code != 0) {
    if (std::getenv("CI")) FAIL() << "python3 is part of the set-up";
    GTEST_SKIP() << "python3 is not available";
  }
  Library lib;
  fill(lib);
  // Bulk: names that share syllables, so ratios and keywords meet many entries.
  std::mt19937 rng(3);
  const std::vector<std::string> syl = {"dra", "che", "mir", "a",    "gob", "lin", "kö",
                                        "nig", "ø",   "ł",   "wolf", "al",  " "};
  for (int i = 0; i < 400; ++i) {
    std::string name;
    for (int k = 0, n = 2 + static_cast<int>(rng() % 4); k < n; ++k)
      name += syl[rng() % syl.size()];
    std::string text;
    for (int k = 0; k < 8; ++k) text += syl[rng() % syl.size()] + (rng() % 3 ? "" : "? ");
    lib.write("bulk/" + std::to_string(i) + ".json", npc(name, text));
  }
  LoreManager lore(lib.root());
  auto entries = lore.entries();
  std::map<std::string, size_t> position;
  json index = json::array();
  for (size_t i = 0; i < entries.size(); ++i) {
    position[entries[i]->path] = i;
    index.push_back(json::array({entries[i]->name_lower, entries[i]->text}));
  }
  std::vector<std::string> qs = kQuestions;
  for (int i = 0; i < 60; ++i) {
    std::string q;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 6); k < n; ++k)
      q += syl[rng() % syl.size()] + (rng() % 4 ? "" : " ");
    qs.push_back(q);
  }
  fs::path in = lib.root().parent_path() / "in.json", out = lib.root().parent_path() / "out.json";
  std::ofstream(in) << dump_compact(json::array({index, qs}));
  const char* script = R"py(
import sys, json, difflib
index, queries = json.load(open(sys.argv[1], encoding='utf-8'))
def search(q0):
    if not q0 or len(q0.strip()) < 2:
        return []
    q = q0.lower()
    words = [w for w in q.split() if len(w) > 3]
    scored = []
    for i, (n, t) in enumerate(index):
        if n in q: s = 50
        elif difflib.SequenceMatcher(None, q, n).ratio() > 0.7: s = 30
        elif any(w in n or difflib.SequenceMatcher(None, w, n).ratio() > 0.75 for w in words): s = 20
        else: s = sum(5 for w in words if w in t)
        if s > 0: scored.append((s, i))
    scored.sort(key=lambda x: -x[0])
    return [i for s, i in scored]
json.dump([search(q) for q in queries], open(sys.argv[2], 'w'))
)py";
  RunResult r = run_command({"python3", "-c", script, in.string(), out.string()}, 120000);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  json ref = read_json_file(out);
  ASSERT_EQ(ref.size(), qs.size());
  for (size_t k = 0; k < qs.size(); ++k) {
    json mine = json::array();
    for (const auto& e : lore.search(qs[k], 1000000)) mine.push_back(position[e->path]);
    EXPECT_EQ(mine, ref[k]) << qs[k];
  }
}

}  // namespace
}  // namespace karvelt
