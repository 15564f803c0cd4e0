#include "common/text.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <random>

namespace karvelt {
namespace {

TEST(Text, CountsAndCutsCodePoints) {
  EXPECT_EQ(count_code_points("Würfel"), 6u);
  EXPECT_EQ(count_code_points("😀a"), 2u);
  EXPECT_EQ(cut_code_points("Würfel", 2), "Wü");
  EXPECT_EQ(cut_code_points("😀😀😀", 2), "😀😀");
  EXPECT_EQ(cut_code_points("ab", 10), "ab");
  // A malformed byte counts as one code point and is never split from its neighbours.
  EXPECT_EQ(count_code_points("a\xff"
                              "b"),
            3u);
  EXPECT_EQ(cut_code_points("a\xe2\x82", 2), "a\xe2");
}

TEST(Text, LowerCasesFullUnicode) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"DRACHE", "drache"}, Case{"ÄÖÜ", "äöü"}, Case{"ΣΑΣ", "σας"},
                        Case{"İ", "i̇"}, Case{"ẞ", "ß"}, Case{"Ǆ", "ǆ"}}) {
    EXPECT_EQ(to_lower(c.in), c.out) << c.in;
  }
}

// ICU's full mapping of the whole text in the root locale: what to_lower must give,
// however it gets there.
std::string icu_lower(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

TEST(Text, LowerCaseEqualsICUForEveryCodePoint) {
  for (char32_t cp = 1; cp < 0x110000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    // Alone, after a letter (final sigma looks back) and between letters.
    std::string one = to_utf8(cp), mid = "A" + one + "b", end = "Ab" + one;
    ASSERT_EQ(to_lower(one), icu_lower(one)) << std::hex << static_cast<uint32_t>(cp);
    ASSERT_EQ(to_lower(mid), icu_lower(mid)) << std::hex << static_cast<uint32_t>(cp);
    ASSERT_EQ(to_lower(end), icu_lower(end)) << std::hex << static_cast<uint32_t>(cp);
  }
  std::mt19937 rng(11);
  const std::u32string pool = U"AaZzÄäÖÜßẞΣσςİIıŁłǄǅǆ ΑΣ.ΟΔΟΣ Ωῳ̇ ÆØÅ";
  for (int i = 0; i < 20000; ++i) {
    std::u32string t;
    for (int k = static_cast<int>(rng() % 12); k > 0; --k) t.push_back(pool[rng() % pool.size()]);
    std::string s = to_utf8(t);
    ASSERT_EQ(to_lower(s), icu_lower(s)) << s;
  }
  // Malformed bytes become U+FFFD.
  EXPECT_EQ(to_lower("A\xff"
                     "B"),
            "a\xef\xbf\xbd"
            "b");
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim(" \t\n Ork \r"), "Ork");
  EXPECT_EQ(trim("\u00a0\u2003Ork\u3000"), "Ork");  // no-break, em and ideographic space
  EXPECT_EQ(trim("\x1c"
                 "x"
                 "\x1f"),
            "x");
  EXPECT_EQ(trim("\u200bx"), "\u200bx");  // zero-width space is not white space
  EXPECT_EQ(trim("   "), "");
  EXPECT_TRUE(is_space(0x85));
  EXPECT_FALSE(is_space('a'));
}

TEST(Text, NormalizesLineEnds) {
  EXPECT_EQ(normalize_newlines("a\r\nb\rc\n\r\n"), "a\nb\nc\n\n");
  EXPECT_EQ(to_utf8(to_u32("Grüße 😀")), "Grüße 😀");
}

}  // namespace
}  // namespace karvelt
