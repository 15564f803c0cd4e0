/*
 * Compares read_lore_record with a reference that goes through the full JSON parser, on the same
 * bytes and folder label. expect_same runs both and demands the same outcome: failure, skip, or a
 * record with equal name, type, text and summary. Its inputs are a hand-written list, a large
 * object with repeated keys, and random records from a fixed seed. No case states the result it
 * expects, so a pass shows that the two readers agree, not which record is meant.
 */
#include "lore/lore_record.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json_io.h"
#include "common/text.h"

namespace karvelt {
namespace {

// The record as the full parser reads it: the whole file checked as UTF-8,
// trimmed, parsed into a document, the members taken from there.
std::optional<LoreRecord> through_the_parser(const std::string& bytes, const std::string& folder) {
  // Checked on the whole file before anything else, so one bad byte fails the record even inside a
  // member that nobody reads.
  if (!is_valid_utf8(bytes)) throw std::runtime_error("not UTF-8");
  std::string content = trim(normalize_newlines(bytes));
  // A blank file is skipped, not an error: this returns nothing, whereas malformed JSON throws.
  if (content.empty()) return std::nullopt;
  return lore_record_of(parse_json(content), folder);
}

// Both readers fail, or both skip, or both give the same record.
void expect_same(const std::string& bytes, const std::string& folder = "npcs") {
  std::optional<LoreRecord> a, b;
  bool a_failed = false, b_failed = false;
  try {
    // The reader may fail only with std::runtime_error; any other exception leaves this function
    // and fails the test. The reference below may throw any std::exception.
    a = read_lore_record(bytes, folder);
  } catch (const std::runtime_error&) {
    a_failed = true;
  }
  try {
    b = through_the_parser(bytes, folder);
  } catch (const std::exception&) {
    b_failed = true;
  }
  // Compared before the values, because a failed reader also leaves its record empty and would
  // otherwise look like one that skipped the file.
  ASSERT_EQ(a_failed, b_failed) << bytes;
  ASSERT_EQ(a.has_value(), b.has_value()) << bytes;
  // Both are empty here, so there are no fields to compare.
  if (!a) return;
  EXPECT_EQ(a->name, b->name) << bytes;
  EXPECT_EQ(a->type, b->type) << bytes;
  EXPECT_EQ(a->text, b->text) << bytes;
  EXPECT_EQ(a->summary, b->summary) << bytes;
}

TEST(LoreRecord, ReadsWhatTheParserReads) {
  // Longer than the 1000 characters at which the context block cuts a summary.
  const std::string long_text(1500, 'x');
  // 1400 characters in 2800 bytes, so a cut counted in bytes would land elsewhere than one counted
  // in characters.
  const std::string long_umlauts = [] {
    std::string s;
    for (int i = 0; i < 700; ++i) s += "äß";
    return s;
  }();
  // Neighbouring literals without a comma join into one case, which the longer records rely on; a
  // comma forgotten between two cases would merge them without an error.
  const std::vector<std::string> cases = {
      // Wrapped and flat records, labels.
      R"({"type":"npc","data":{"name":"Vesna","race":"Elfe","bio":"Heilerin"}})",
      R"({"name":"Flach","description":"Ein Wirt","markdown":"# Flach"})",
      R"({"type":"npc","data":"kein Objekt","name":"Außen"})",
      R"({"type":5,"name":"Flach mit Zahl als Typ"})",
      R"({"type":"ΣΟΦΟΣ","data":{"name":"Griechisch"}})",
      // Duplicate keys: first position, last value.
      R"({"name":"a","race":"x","name":"b"})",
      R"({"data":{"name":"erst"},"type":"npc","data":{"name":"zweit","bio":"b"}})",
      R"({"data":{"name":"innen"},"name":"außen","data":"weg"})",
      R"({"data":"weg","name":"außen","data":{"name":"innen"}})",
      // Escapes and non-ASCII.
      R"({"name":"M\u00fcller \ud83d\ude00 \"Zitat\" \\ \/ \n\t","bio":"\u0001\u001f"})",
      R"({"name":"Ærwin Łucja İstanbul ΣΊΣΥΦΟΣ","race":"Ölf"})",
      // Names and titles of every kind.
      R"({"name":"","title":"Weltkarte"})", R"({"name":null,"title":"T"})",
      R"({"name":0,"title":"Null"})", R"({"name":false,"title":"F"})", R"({"name":42})",
      R"({"name":-7})", R"({"name":1.5})", R"({"name":-0})", R"({"name":0.0,"title":"x"})",
      R"({"name":1e3})", R"({"name":["a","",{"b":"c"},3,true,null]})", R"({"name":{}})",
      R"({"name":[],"title":"leer"})", R"({"name":true})", R"({"race":"Elf"})",
      // Searched fields of every kind, in their order.
      R"({"theme":"Dunkel","name":"Nyx","race":"Tiefling","occupation":0,"bio":false,)"
      R"("secrets":true,"history":42,"plot":["Verrat","Krone"],"antagonist":{"a":"Ork"},)"
      R"("description":2.25,"color":"rot"})",
      // Summary members: kept and left out.
      R"({"name":"S","n0":0,"n1":-5,"f":1.0,"e":3e2,"big":99999999999999999999,)"
      R"("u":18446744073709551615,"t":true,"fa":false,"nu":null,"es":"","l":[1],"o":{}})",
      R"({"name":"K","a\"b":"1","ü":"2","\u0001":"3","x":")" + long_text + R"("})",
      R"({"name":"U","a":")" + long_umlauts + R"(","b":"danach"})",
      R"({"name":"E","a":"\n)" + long_text + R"(\t"})",
      // White space, byte order mark, empty files.
      "\xEF\xBB\xBF{\"name\":\"BOM\"}", "\xC2\xA0 {\"name\":\"NBSP außen\"}\xE2\x80\x83\n",
      "\r\n{\"name\":\"CRLF\"}\r\n", "", "   \n\t ", "\xEF\xBB\xBF",
      // Failures.
      "[1,2]", "\"text\"", "{not json", "{\"name\":\"M\xfcller\"}", "{\"name\":\"a\"} x",
      "{\"name\":\"a\",}", "{\"name\":\"\\ud800\"}", R"({"type":7,"data":{"name":"X"}})",
      R"({"type":null,"data":{"name":"X"}})"};
  for (const std::string& c : cases) expect_same(c);
  // Folder labels: "library" is General, others capitalised.
  for (const char* folder : {"library", "generated_images", "npcs", "ÄRGER", "ß"})
    expect_same(R"({"name":"In einem Ordner"})", folder);
}

TEST(LoreRecord, LargeObjectsWithRepeatedKeys) {
  // Beyond a few dozen members the reader indexes keys by hash.
  std::string s = "{";
  // 120 members over the 50 keys k0 to k49: k0 to k19 come three times, the others twice. The last
  // value counts, so k7 ends as 107 and k30 as 80.
  for (int i = 0; i < 120; ++i)
    s += "\"k" + std::to_string(i % 50) + "\":" + std::to_string(i) + ",";
  // "k3" comes once more, now as a string, so its last value also changes type.
  s += "\"name\":\"Viele\",\"k3\":\"neu\",\"description\":\"d\"}";
  expect_same(s);
}

// Random records from a small grammar of the members that matter.
std::string random_value(std::mt19937& rng, int depth) {
  // JSON source, quotes and escapes included, so that an entry can be pasted into a record
  // unchanged.
  static const std::vector<std::string> texts = {"\"\"",      "\"Mira\"",    "\"drache?\"",
                                                 "\"Ärger\"", "\"\\u00df\"", "\"a\\nb\"",
                                                 "\"Σ ΣΑΣ\"", "\"  \"",      "\"\\\"q\\\"\""};
  // Below depth 3 all eight cases are open; from there on only the six plain ones are, which ends
  // the nesting.
  switch (rng() % (depth > 2 ? 6 : 8)) {
    case 0:
      return texts[rng() % texts.size()];
    case 1:
      // From -3 to 3, so that 0, which the readers treat as empty, turns up often.
      return std::to_string(static_cast<int>(rng() % 7) - 3);
    case 2:
      return rng() % 2 ? "true" : "false";
    case 3:
      return "null";
    case 4:
      return std::to_string(rng() % 100) + ".5";
    case 5:
      return texts[rng() % texts.size()];
    case 6: {
      std::string a = "[";
      for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i)
        a += (i ? "," : "") + random_value(rng, depth + 1);
      return a + "]";
    }
    default: {
      std::string o = "{";
      // Up to four members over three keys, so repeated keys are common and certain with four.
      for (int i = 0, n = static_cast<int>(rng() % 5); i < n; ++i)
        o += std::string(i ? "," : "") + "\"k" + std::to_string(rng() % 3) +
             "\":" + random_value(rng, depth + 1);
      return o + "}";
    }
  }
}

TEST(LoreRecord, RandomRecordsAgreeWithTheParser) {
  static const std::vector<std::string> keys = {
      "name", "title", "race", "description", "plot",     "bio",    "theme",
      "type", "data",  "x",    "level",       "imageUrl", "secrets"};
  // The fixed seed lets a failing record come up again on the next run.
  std::mt19937 rng(4711);
  for (int n = 0; n < 3000; ++n) {
    // A lambda cannot call itself by name, so it is passed to itself as self.
    auto object = [&](int depth, auto&& self) -> std::string {
      std::string o = "{";
      for (int i = 0, m = static_cast<int>(rng() % 7); i < m; ++i) {
        const std::string& k = keys[rng() % keys.size()];
        std::string v =
            k == "data" && depth == 0 && rng() % 3 ? self(1, self) : random_value(rng, depth + 1);
        o += std::string(i ? "," : "") + "\"" + k + "\":" + v;
      }
      return o + "}";
    };
    expect_same(object(0, object));
  }
}

}  // namespace
}  // namespace karvelt
