/*
 * Checks the helpers that take URL text apart and the one that maps a request path to a file under
 * a folder. The string helpers are plain input and output pairs. The path tests share a fixture
 * that builds a real directory tree with links, because containment depends on where links lead on
 * disk and not only on the spelling of the path.
 */
#include "net/url.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace karvelt::net {
namespace {
namespace fs = std::filesystem;

TEST(PercentDecode, DecodesAndRefusesMalformedEscapes) {
  EXPECT_EQ(percent_decode("a%20b%2F%2e"), "a b/.");
  EXPECT_EQ(percent_decode("%C3%BC"), "\xC3\xBC");
  // Covers an escape cut short after no digit or one digit, and non-hex digits in either place.
  for (const char* bad : {"%", "%4", "%zz", "a%g1"}) EXPECT_FALSE(percent_decode(bad)) << bad;
}

TEST(QueryAndCookies, TakeTheirPartsApart) {
  EXPECT_EQ(query_param("a=1&token=x%20y&b=2", "token"), "x y");
  // Names match whole: "tokens" is not "token", and the bare "token" carries no value, so the
  // result is empty.
  EXPECT_EQ(query_param("tokens=1&token", "token"), "");
  EXPECT_EQ(query_without("token=s&window=main&x", "token"), "window=main&x");
  EXPECT_EQ(query_without("token=s", "token"), "");
  EXPECT_EQ(cookie_value("a=1; karvelt_token=abc; b=2", "karvelt_token"), "abc");
  EXPECT_EQ(cookie_value("xkarvelt_token=abc", "karvelt_token"), "");
  EXPECT_TRUE(equal_secret("abc", "abc"));
  EXPECT_FALSE(equal_secret("abc", "abd"));
  EXPECT_FALSE(equal_secret("abc", "ab"));
}

class ContainedPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's tree.
    root = fs::temp_directory_path() / ("karvelt-contained-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "site" / "js");
    fs::create_directories(root / "outside");
    std::ofstream(root / "site" / "index.html") << "page";
    std::ofstream(root / "site" / "js" / "app.js") << "js";
    std::ofstream(root / "secret.json") << "key";
    std::ofstream(root / "outside" / "x.txt") << "x";
    // The first two links lead out of site and must be refused; the third ends at a file inside
    // it.
    fs::create_symlink(root / "secret.json", root / "site" / "link-file");
    fs::create_symlink(root / "outside", root / "site" / "link-dir");
    fs::create_symlink(root / "site" / "js" / "app.js", root / "site" / "inner-link.js");
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

TEST_F(ContainedPath, RefusesEverythingThatLeavesTheFolder) {
  // Paths are passed still encoded: "js%2f..%2f..%2fsecret.json" decodes to js/../../secret.json,
  // which climbs one level above site.
  const char* refused[] = {
      "../secret.json",       "..%2fsecret.json", "%2e%2e/secret.json", "%2E%2E/secret.json",
      "js/../../secret.json", "js%2f..%2f..%2fsecret.json", "..%5csecret.json", "%5c..%5csecret.json",
      "index.html%00.js",     "%c0%ae%c0%ae/secret.json",  "link-file",          "link-dir/x.txt",
      "%",                    "js/%zz",
  };
  for (const char* raw : refused) EXPECT_FALSE(contained_path(root / "site", raw)) << raw;
}

TEST_F(ContainedPath, FindsWhatLiesInside) {
  struct Case {
    const char* raw;
    fs::path expect;
  } cases[] = {
      {"index.html", "index.html"},
      {"js/app.js", "js/app.js"},
      {"js/./app.js", "js/app.js"},
      {"js/../index.html", "index.html"},
      {"%6as/app.js", "js/app.js"},
      {"inner-link.js", "js/app.js"},  // a link that stays inside is fine
      {"js//app.js", "js/app.js"},
      {"%252f", "%2f"},  // decoded once: a file of that name (absent here)
  };
  // Results come back with links resolved, so the expected base must be canonical too, or a
  // temporary directory reached through a link would break the comparison.
  fs::path base = fs::canonical(root / "site");
  for (const Case& c : cases) {
    auto p = contained_path(root / "site", c.raw);
    ASSERT_TRUE(p) << c.raw;
    EXPECT_EQ(*p, base / c.expect) << c.raw;
  }
  // The folder itself may be reached through a link (the bundle links web_creator).
  fs::create_symlink(root / "site", root / "site-link");
  EXPECT_EQ(contained_path(root / "site-link", "index.html"), base / "index.html");
}

}  // namespace
}  // namespace karvelt::net
