#include "lore/sequence_matcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "common/json_io.h"
#include "common/text.h"
#include "platform/process.h"

namespace karvelt {
namespace {
namespace fs = std::filesystem;

struct RatioCase {
  const char* a;
  const char* b;
  size_t matches;
};

class RatioTable : public ::testing::TestWithParam<RatioCase> {};

TEST_P(RatioTable, CountsMatchingBlocks) {
  const RatioCase& c = GetParam();
  SequenceMatcher m(to_u32(c.b));
  EXPECT_EQ(m.matching_characters(to_u32(c.a)), c.matches) << c.a << " / " << c.b;
  std::u32string a = to_u32(c.a);
  double expected = a.size() + m.b().size() == 0 ? 1.0
                                                 : 2.0 * static_cast<double>(c.matches) /
                                                       static_cast<double>(a.size() + m.b().size());
  EXPECT_EQ(m.ratio(a), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RatioTable,
    ::testing::Values(RatioCase{"", "", 0},     // two empty texts: ratio 1.0
                      RatioCase{"abc", "", 0},  // one empty text: ratio 0
                      RatioCase{"abcd", "abcd", 4},
                      RatioCase{"abxcd", "abcd", 4},  // blocks left and right of the longest one
                      RatioCase{" abcd", "abcd abcd", 5},  // earliest in a, then earliest in b
                      RatioCase{"goblinkonig", "goblinkönig", 10},  // code points, not bytes
                      RatioCase{"der goblinkonig greift an", "goblinkönig", 10},
                      RatioCase{"Mira", "mira", 3},  // characters compared exactly
                      RatioCase{"😀a😀", "a😀😀", 2}));  // beyond the basic plane: one code point each

// A matcher builds its table at its first comparison, which many searches may make
// at once: every thread gets the answers of a matcher that was used before, also
// from a matcher moved before its first use.
TEST(SequenceMatcher, FirstComparisonsFromManyThreadsAgree) {
  const std::vector<std::u32string> names = {U"goblinkönig", U"mira die heilerin", U"a",
                                             std::u32string(250, U'x') + U"yz"};
  const std::vector<std::u32string> questions = {U"goblinkonig", U"wer ist mira?", U"a b",
                                                 std::u32string(240, U'x'), U""};
  std::vector<double> expected;
  for (const auto& n : names) {
    SequenceMatcher warm(n);
    for (const auto& q : questions) expected.push_back(warm.ratio(q));
  }
  for (int round = 0; round < 50; ++round) {
    std::vector<SequenceMatcher> shared;
    for (const auto& n : names) {
      SequenceMatcher fresh(n);
      shared.push_back(std::move(fresh));
    }
    std::vector<std::vector<double>> got(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t)
      threads.emplace_back([&, t] {
        for (const auto& m : shared)
          for (const auto& q : questions) got[t].push_back(m.ratio(q));
      });
    for (auto& th : threads) th.join();
    for (const auto& g : got) ASSERT_EQ(g, expected);
  }
}

TEST(SequenceMatcher, LengthBoundNeverBelowRatio) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> len(0, 30), ch(0, 3);
  for (int n = 0; n < 2000; ++n) {
    std::u32string a, b;
    for (int i = len(rng); i > 0; --i) a.push_back(U'a' + ch(rng));
    for (int i = len(rng); i > 0; --i) b.push_back(U'a' + ch(rng));
    SequenceMatcher m(b);
    EXPECT_GE(m.length_bound(a.size()), m.ratio(a));
  }
}

// The bit-parallel common subsequence against the quadratic table, over lengths
// that cross machine words (carries between them), code points below and above 256,
// and against the ratio it bounds.
TEST(CommonSubsequence, EqualsTheTableAndBoundsTheRatio) {
  auto table = [](std::u32string_view a, std::u32string_view b) {
    std::vector<size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
    for (char32_t ca : a) {
      for (size_t j = 0; j < b.size(); ++j)
        cur[j + 1] = ca == b[j] ? prev[j] + 1 : std::max(prev[j + 1], cur[j]);
      std::swap(prev, cur);
    }
    return prev[b.size()];
  };
  const std::u32string alphabet = U"abcäöß\u0100\u4e00😀";
  std::mt19937 rng(11);
  for (int n = 0; n < 600; ++n) {
    const size_t la = rng() % (n < 300 ? 70 : 200), lb = rng() % 150;
    const size_t letters = 2 + rng() % (alphabet.size() - 1);
    std::u32string a, b;
    for (size_t i = 0; i < la; ++i) a.push_back(alphabet[rng() % letters]);
    for (size_t i = 0; i < lb; ++i) b.push_back(alphabet[rng() % letters]);
    CommonSubsequence lcs(a);
    const size_t got = lcs.length(b);
    ASSERT_EQ(got, table(a, b)) << la << " x " << lb;
    EXPECT_EQ(lcs.length(b), got);  // the same instance again: its state starts afresh
    SequenceMatcher m(b);
    EXPECT_GE(got, m.matching_characters(a));
  }
  EXPECT_EQ(CommonSubsequence(U"").length(U"abc"), 0u);
  EXPECT_EQ(CommonSubsequence(std::u32string(64, U'x')).length(std::u32string(70, U'x')), 64u);
  EXPECT_EQ(CommonSubsequence(std::u32string(65, U'x')).length(std::u32string(65, U'x')), 65u);
}

// A name of 200 or more code points: code points occurring more than 1% + 1 times
// do not start blocks (the reference's choice), but blocks still grow over them.
TEST(SequenceMatcher, LongNamesIgnorePopularStartingPoints) {
  std::u32string name;
  for (int i = 0; i < 100; ++i) name += U"a-";  // 200 code points, both popular
  SequenceMatcher m(name);
  EXPECT_EQ(m.matching_characters(U"xa-"), 0u);  // 2 if every code point could start
  // A block found at the very start still grows over popular code points.
  EXPECT_EQ(m.matching_characters(U"a-a-"), 4u);
  std::u32string with_rare = name + U"xyz";
  SequenceMatcher m2(with_rare);
  // "xyz" starts a block, which then grows to the left over the popular "a-".
  EXPECT_EQ(m2.matching_characters(U"-a-xyz"), 6u);
}

// Random and realistic pairs against CPython's difflib, exact to the last bit.
std::string random_text(std::mt19937& rng, const std::vector<std::string>& alphabet, int min_len,
                        int max_len) {
  std::uniform_int_distribution<int> len(min_len, max_len);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string s;
  for (int i = len(rng); i > 0; --i) s += alphabet[pick(rng)];
  return s;
}

std::vector<std::pair<std::string, std::string>> reference_pairs() {
  std::mt19937 rng(20240601);
  const std::vector<std::string> small = {"a", "b", "c", " "};
  const std::vector<std::string> wide = {"a", "e", "i", "o", "n", "r", "s",  " ", "ä", "ö", "ü",
                                         "ß", "é", "ł", "Ω", "λ", "ж", "中", "😀", "-", "?", "'"};
  const std::vector<std::string> names = {"Mira",
                                          "Goblinkönig",
                                          "Al",
                                          "Drache",
                                          "Thorin Eichenschild",
                                          "Zwerg von Khazad",
                                          "Łucja",
                                          "Ωmega",
                                          "Schattenweber",
                                          "Der Rote Drache",
                                          "Ælfwine",
                                          "Ser Gregor",
                                          "Hexenmeister Ulm"};
  const std::vector<std::string> questions = {"Wer ist Mira?",
                                              "Der Goblinkonig greift an",
                                              "Wo lebt der Drache?",
                                              "Was weiß Thorin über die Mine?",
                                              "Plot-Twist für den Schattenweber bitte",
                                              "Beschreibe den Roten Drachen und seinen Hort",
                                              "Welche Geheimnisse hat Ser Gregor?",
                                              "Erzähl mir etwas über Łucja und die Hexe"};
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 1500; ++i)
    pairs.emplace_back(random_text(rng, small, 0, 25), random_text(rng, small, 0, 25));
  for (int i = 0; i < 1500; ++i)
    pairs.emplace_back(random_text(rng, wide, 0, 40), random_text(rng, wide, 1, 30));
  for (const auto& q : questions)
    for (const auto& n : names) {
      pairs.emplace_back(to_lower(q), to_lower(n));
      pairs.emplace_back(to_lower(n) + "s", to_lower(n));
    }
  std::uniform_int_distribution<size_t> pn(0, names.size() - 1), pq(0, questions.size() - 1);
  for (int i = 0; i < 800; ++i) {
    // Realistic near misses: names with a letter changed, questions around them.
    std::string n = to_lower(names[pn(rng)]);
    std::u32string cps = to_u32(n);
    if (!cps.empty()) cps[rng() % cps.size()] = U"aeiouäöü"[rng() % 8];
    pairs.emplace_back(to_utf8(cps), n);
    pairs.emplace_back(to_lower(questions[pq(rng)]) + " " + to_utf8(cps), to_utf8(cps));
  }
  // Names of 200 and more code points, where popular code points matter.
  for (int i = 0; i < 400; ++i) {
    std::string longname = random_text(rng, i % 2 ? small : wide, 200, 420);
    std::string a = i % 3 == 0 ? cut_code_points(longname, count_code_points(longname) / 2) +
                                     random_text(rng, wide, 0, 30)
                               : random_text(rng, i % 2 ? small : wide, 5, 300);
    pairs.emplace_back(a, longname);
  }
  pairs.emplace_back(std::string(199, 'a') + "b", std::string(199, 'a'));
  pairs.emplace_back(std::string(250, 'a'), std::string(200, 'a'));
  pairs.emplace_back("ab" + std::string(300, 'a'), "b" + std::string(300, 'a'));
  return pairs;
}

TEST(SequenceMatcher, EqualsCPythonDifflibOnThousandsOfPairs) {
  if (run_command({"python3", "-c", "import difflib"}, 20000).exit_code != 0) {
    // The set-up installs python3: under CI a missing one is a broken install.
    const std::string ci = std::getenv("CI") ? std::getenv("CI") : "";
    if (!ci.empty() && ci != "0" && ci != "false") FAIL() << "python3 is missing under CI";
    GTEST_SKIP() << "python3 is not available";
  }
  auto pairs = reference_pairs();
  fs::path dir = fs::temp_directory_path() / ("kv-difflib-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    std::ofstream out(dir / "pairs.jsonl");
    for (const auto& [a, b] : pairs) out << dump_compact(json::array({a, b})) << "\n";
  }
  const char* script =
      "import sys, json, difflib\n"
      "with open(sys.argv[1], encoding='utf-8') as f, open(sys.argv[2], 'w') as out:\n"
      "    for line in f:\n"
      "        a, b = json.loads(line)\n"
      "        out.write(repr(difflib.SequenceMatcher(None, a, b).ratio()) + '\\n')\n";
  RunResult r = run_command(
      {"python3", "-c", script, (dir / "pairs.jsonl").string(), (dir / "ratios.txt").string()},
      120000);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::ifstream in(dir / "ratios.txt");
  std::string line;
  size_t i = 0, mismatches = 0;
  while (std::getline(in, line) && i < pairs.size()) {
    double expected = std::strtod(line.c_str(), nullptr);
    double got = similarity_ratio(pairs[i].first, pairs[i].second);
    if (got != expected && ++mismatches <= 10)
      ADD_FAILURE() << "pair " << i << ": '" << pairs[i].first << "' / '" << pairs[i].second
                    << "': " << got << " != " << line;
    ++i;
  }
  EXPECT_EQ(i, pairs.size());
  EXPECT_EQ(mismatches, 0u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace karvelt
