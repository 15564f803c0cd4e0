#include "library/companion_scan.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/json_io.h"

namespace karvelt {
namespace {

TEST(CompanionScan, KeepsTheFourPreviewMembers) {
  CompanionFields f = scan_companion(
      R"({"type":"npc","name":"Oben","data":{"x":[1,{"name":"tief"}],"name":"Mira \u00e4\ud83d\ude00\n",)"
      R"("imageUrl":"data:image/png;base64,AA=="},"imageUrl":"top.png","tail":[true,false,null,-1.5e+3]})");
  EXPECT_EQ(f.data_name, "Mira ä😀\n");
  EXPECT_EQ(f.data_image, "data:image/png;base64,AA==");
  EXPECT_EQ(f.top_name, "Oben");
  EXPECT_EQ(f.top_image, "top.png");
}

TEST(CompanionScan, LastDuplicateWinsAndNonTextIsNone) {
  CompanionFields f =
      scan_companion(R"({"name":"a","name":7,"data":{"name":"x"},"data":{"imageUrl":"i"}})");
  EXPECT_EQ(f.top_name, std::nullopt);
  EXPECT_EQ(f.data_name, std::nullopt);
  EXPECT_EQ(f.data_image, "i");
  EXPECT_EQ(scan_companion(R"({"data":1,"data":{}})").data_name,
            std::nullopt);  // an object last: fine
  EXPECT_THROW(scan_companion(R"({"data":{},"data":null})"), std::runtime_error);
}

// The scanner must accept exactly what the full parser accepts.
TEST(CompanionScan, AgreesWithTheFullParser) {
  const char* cases[] = {
      "{}", " {\"a\" : [ ] , \"b\":{ }}\r\n", R"({"a":"\/\b\f\r\t\"\\"})",
      R"({"a":0,"b":-0.0,"c":1E5,"d":2e-3})", R"({"a":[[[[[]]]]]})", R"({"a":"\ud83d\ude00"})",
      // Rejected by both:
      "", "{", "}", "[]", "\"x\"", "{\"a\":}", "{\"a\":1,}", "{,}", "{\"a\" 1}", "{'a':1}",
      "{\"a\":01}", "{\"a\":1.}", "{\"a\":.5}", "{\"a\":+1}", "{\"a\":tru}", "{\"a\":NaN}",
      "{\"a\":\"\t\"}", "{\"a\":\"\\x\"}", R"({"a":"\ud800"})", R"({"a":"\udc00"})",
      R"({"a":"\ud800\u0041"})", "{\"a\":\"\\u12G4\"}", "{\"a\":[1,]}", "{\"a\":[1 2]}", "{} {}",
      "{\"a\":\"unterminated}", "{\"a\":\"\xFF\"}", "{\"a\":1}x", "{\"a\":[}", "{\"a\":{\"b\"}}",
      "{\"a\":{\"b\":1,}}"};
  for (const char* c : cases) {
    bool full_ok = true;
    try {
      json j = parse_json(c);
      full_ok = j.is_object();
    } catch (const std::exception&) {
      full_ok = false;
    }
    bool scan_ok = true;
    try {
      scan_companion(c);
    } catch (const std::runtime_error&) {
      scan_ok = false;
    }
    EXPECT_EQ(scan_ok, full_ok) << c;
  }
}

// Long strings are scanned many bytes at a time: a sequence beyond ASCII or a
// malformed one at any place relative to those blocks (across a block's end, just
// before a quote or an escape) must come out as in a byte-by-byte scan: accepted
// and decoded, or refused at the malformed byte's offset.
TEST(CompanionScan, LongStringsCheckEverySequenceWhereverItFalls) {
  const std::string prefix = "{\"name\":\"";  // the text starts at offset 9
  const std::string good[] = {"\xC3\xA4", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  const std::string bad[] = {"\xC3",     "\xC3(", "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                             "\xC0\xAF", "\x80",  "\xFF",     "\xC3\xC3\xA4", "\xC1\xBF"};
  const std::string after[] = {std::string(40, 'b'), "", "\\n" + std::string(40, 'b')};
  for (size_t at = 0; at < 100; ++at) {
    const std::string lead(at, 'a');
    for (const std::string& tail : after) {
      for (const std::string& g : good) {
        const std::string text = prefix + lead + g + g + tail + "\"}";
        std::string want = lead + g + g + tail;
        if (tail.size() && tail[0] == '\\') want = lead + g + g + "\n" + tail.substr(2);
        EXPECT_EQ(scan_companion(text).top_name, want) << at;
      }
      for (const std::string& b : bad) {
        const std::string text = prefix + lead + b + tail + "\"}";
        try {
          scan_companion(text);
          ADD_FAILURE() << "accepted malformed text at " << at;
        } catch (const std::runtime_error& e) {
          EXPECT_NE(
              std::string(e.what()).find("not valid UTF-8 at offset " + std::to_string(9 + at)),
              std::string::npos)
              << e.what() << " at " << at;
        }
      }
    }
  }
}

// The raw text of a member says whether it holds escapes and whether they are the
// dump's own: a listing copies such bytes into its answer unchanged, so "\/" or
// "\u00e4" anywhere in a long string must be seen.
TEST(CompanionScan, RawTextKnowsItsEscapesWhereverTheyFall) {
  struct Case {
    std::string escape;
    bool dump_form;
    std::string decoded;
  } cases[] = {{"\\n", true, "\n"}, {"\\\"", true, "\""},           {"\\\\", true, "\\"},
               {"\\/", false, "/"}, {"\\u00e4", false, "\xC3\xA4"}, {"\\t\\/", false, "\t/"}};
  for (size_t at = 0; at < 80; ++at) {
    for (const Case& c : cases) {
      const std::string before(at, 'a'), after(50, 'b');
      // The slices view the text: it must outlive them.
      const std::string text = "{\"data\":{\"imageUrl\":\"" + before + c.escape + after + "\"}}";
      const std::string plain_text = "{\"data\":{\"imageUrl\":\"" + before + after + "\"}}";
      CompanionSlices s = scan_companion_slices(text);
      ASSERT_TRUE(s.data_image) << at;
      EXPECT_TRUE(s.data_image->escaped) << c.escape << " at " << at;
      EXPECT_EQ(s.data_image->dump_form, c.dump_form) << c.escape << " at " << at;
      EXPECT_EQ(decode_companion_text(*s.data_image), before + c.decoded + after);
      CompanionSlices plain = scan_companion_slices(plain_text);
      ASSERT_TRUE(plain.data_image) << at;
      EXPECT_FALSE(plain.data_image->escaped);
    }
  }
}

TEST(CompanionScan, DeepNestingIsNoCrash) {
  std::string deep = "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_NO_THROW(scan_companion(deep));
  EXPECT_THROW(scan_companion("{\"a\":" + std::string(200000, '[') + "}"), std::runtime_error);
}

}  // namespace
}  // namespace karvelt
