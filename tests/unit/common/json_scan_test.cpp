#include "common/json_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace karvelt {
namespace {

// Where the first malformed UTF-8 sequence of `s` starts, or npos: decoded byte by
// byte after the Unicode table of well-formed sequences.
size_t first_malformed(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    if (i + len > s.size()) return i;
    if (p[i + 1] < lo || p[i + 1] > hi) return i;
    for (size_t k = 2; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return i;
    i += len;
  }
  return std::string::npos;
}

// The scanner's verdict on one string literal: "" when accepted (and the whole
// literal consumed), else the failure's message.
std::string scan(const std::string& literal) {
  try {
    JsonScanner s(literal);
    JsonScanner::Value v = s.value();
    if (v.end != literal.size()) return "stopped early at " + std::to_string(v.end);
    return "";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

// Strings are checked sixteen bytes at a time with two-byte characters taken in
// the block: every kind of sequence, well-formed or not, at every place relative to
// the block edges, gives the same verdict and the same offset as the byte-wise rule.
TEST(JsonScanner, Utf8InStringsAtEveryPlaceOfABlock) {
  const std::vector<std::string> pieces = {
      "a", "a", " ", "\xC3\xBC", "\xC3\x9F", "\xDF\xBF", "\xC2\x80", "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80",
      // Malformed: a lone lead, a lone continuation, overlong forms, a surrogate,
      // a truncated sequence of three, a byte that never occurs.
      "\xC3", "\xBC", "\xC0\xAF", "\xC1\x81", "\xE0\x80\x80", "\xED\xA0\x80", "\xE2\x82",
      "\xF5\x80\x80\x80", "\xFF"};
  std::mt19937 rng(20261221);
  for (int round = 0; round < 20000; ++round) {
    std::string body(rng() % 40, 'x');  // moves the pieces against the blocks
    const size_t count = rng() % 24;
    // Mostly well-formed, so that a fault often comes late in a long run.
    for (size_t k = 0; k < count; ++k) {
      size_t pick = rng() % pieces.size();
      if (pick >= 9 && rng() % 4 != 0) pick = rng() % 9;
      body += pieces[pick];
    }
    body += std::string(rng() % 20, 'y');
    const std::string literal = "\"" + body + "\"";
    const size_t bad = first_malformed(literal);
    const std::string expected =
        bad == std::string::npos ? "" : "text is not valid UTF-8 at offset " + std::to_string(bad);
    ASSERT_EQ(scan(literal), expected) << testing::PrintToString(literal);
  }
}

// A run ends at its first quote, backslash or control character even right after a
// character of two bytes, and a lead byte right before one of them is a fault.
TEST(JsonScanner, StringEndsAndEscapesNextToTwoByteCharacters) {
  struct Case {
    std::string literal, verdict;
  };
  for (size_t pad = 0; pad < 34; ++pad) {
    const std::string p(pad, 'x');
    const size_t at = pad + 1;  // the offset of what follows the padding
    const std::vector<Case> cases = {
        {"\"" + p + "\xC3\xBC\"", ""},
        {"\"" + p + "\xC3\xBC\\n\xC3\xBC\"", ""},
        {"\"" + p + "\xC3\"", "text is not valid UTF-8 at offset " + std::to_string(at)},
        {"\"" + p + "\xC3\\n\"", "text is not valid UTF-8 at offset " + std::to_string(at)},
        {"\"" + p + "\xC3\xBC\n\"",
         "control character in string at offset " + std::to_string(at + 3)},
        {"\"" + p + "\xC3\xBC", "unterminated string at offset " + std::to_string(at + 2)},
    };
    for (const Case& c : cases)
      EXPECT_EQ(scan(c.literal), c.verdict) << testing::PrintToString(c.literal);
  }
}

}  // namespace
}  // namespace karvelt
