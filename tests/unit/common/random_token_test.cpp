#include "common/random_token.h"

#include <gtest/gtest.h>

#include <set>

namespace karvelt {
namespace {

TEST(RandomToken, HexOfTheAskedLengthAndNeverRepeated) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string t = random_hex(16);
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    EXPECT_TRUE(seen.insert(t).second) << "repeated " << t;
  }
  EXPECT_EQ(random_hex(0), "");
  EXPECT_EQ(random_hex(1000).size(), 2000u);  // more than one getrandom call may return
}

TEST(RandomToken, EveryDigitTurnsUp) {
  // 4,096 digits: a digit that never appears would mean a broken nibble mapping.
  std::string t = random_hex(2048);
  for (char c : std::string("0123456789abcdef")) EXPECT_NE(t.find(c), std::string::npos) << c;
}

}  // namespace
}  // namespace karvelt
