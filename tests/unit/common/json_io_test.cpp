#include "common/json_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace karvelt {
namespace {
namespace fs = std::filesystem;

struct FormCase {
  const char* input;
  int indent;
  JsonEscape escape;
  const char* expected;
};

class JsonFormTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(JsonFormTest, WritesTheStoredForm) {
  const FormCase& c = GetParam();
  EXPECT_EQ(dump_json(parse_json(c.input), c.indent, c.escape), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, JsonFormTest,
    ::testing::Values(
        // Member order as received, ": " and "," at line ends, indent 4.
        FormCase{R"({"type":"creature","data":{"name":"Würfel","cr":1.0},"list":[1,2]})", 4,
                 JsonEscape::kKeepUnicode,
                 "{\n    \"type\": \"creature\",\n    \"data\": {\n        \"name\": \"Würfel\",\n"
                 "        \"cr\": 1.0\n    },\n    \"list\": [\n        1,\n        2\n    ]\n}"},
        // Escaped form: \u sequences, surrogate pairs beyond U+FFFF.
        FormCase{R"({"groq_api_key":"ü😀","ngrok_token":""})", 2, JsonEscape::kEscapeNonAscii,
                 "{\n  \"groq_api_key\": \"\\u00fc\\ud83d\\ude00\",\n  \"ngrok_token\": \"\"\n}"},
        // Empty containers and nested empties stay compact.
        FormCase{R"({"a":{},"b":[],"c":null,"d":false})", 2, JsonEscape::kKeepUnicode,
                 "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": null,\n  \"d\": false\n}"},
        // Control characters are escaped in both forms.
        FormCase{R"({"t":"a\nb\t\u0001"})", 2, JsonEscape::kKeepUnicode,
                 "{\n  \"t\": \"a\\nb\\t\\u0001\"\n}"},
        // Floats keep their point; large and small ones their exponent.
        FormCase{R"([0.5,2.0,1e+16,-0.0])", -1, JsonEscape::kKeepUnicode, "[0.5,2.0,1e+16,-0.0]"}));

TEST(JsonIo, InvalidUtf8BecomesReplacementInsteadOfThrowing) {
  json v = std::string("a\xff");
  EXPECT_EQ(dump_json(v, -1, JsonEscape::kKeepUnicode), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonIo, TextFilesReadWithLineFeedsOnly) {
  fs::path dir = fs::temp_directory_path() / ("kv-json-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  write_file_atomic(dir / "t.md", "a\r\nb\rc\n");
  EXPECT_EQ(read_text_file(dir / "t.md"), "a\nb\nc\n");
  fs::remove_all(dir);
}

TEST(JsonIo, AtomicWriteReplacesWholeAndKeepsMode) {
  fs::path dir = fs::temp_directory_path() / ("kv-atomic-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path f = dir / "c.json";
  write_file_atomic(f, "old", 0600);
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  write_file_atomic(f, "new content");
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // an existing file keeps its permissions
  EXPECT_EQ(read_file_bytes(f), "new content");
  // No temporary files are left behind.
  int n = 0;
  for (auto& e : fs::directory_iterator(dir)) n += e.is_regular_file();
  EXPECT_EQ(n, 1);
  fs::remove_all(dir);
}

TEST(JsonIo, FailedWriteLeavesTargetUntouched) {
  fs::path dir = fs::temp_directory_path() / ("kv-fail-" + std::to_string(::getpid()));
  fs::create_directories(dir / "sub");
  fs::path f = dir / "sub" / "s.json";
  write_file_atomic(f, "keep");
  fs::permissions(dir / "sub", fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() != 0) {  // root ignores directory permissions
    EXPECT_THROW(write_file_atomic(f, "lost"), std::runtime_error);
    EXPECT_EQ(read_file_bytes(f), "keep");
  }
  fs::permissions(dir / "sub", fs::perms::owner_all);
  EXPECT_THROW(write_file_atomic(dir / "missing" / "x.json", "x"), std::runtime_error);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace karvelt

namespace karvelt {
namespace {

TEST(JsonIo, DepthIsCountedOverTheTextWithoutParsing) {
  struct Case {
    std::string text;
    size_t limit;
    bool within;
  } cases[] = {
      {"1", 0, true},
      {"[]", 1, true},
      {"[[]]", 1, false},
      {R"({"a":[{"b":[]}]})", 4, true},
      {R"({"a":[{"b":[]}]})", 3, false},
      {R"(["[[[[", "\"[[["])", 1, true},  // inside strings, escaped quotes too
      {R"(["\\", [[]]])", 3, true},
      {R"(["\\", [[]]])", 2, false},
      {"]]]][[", 2, true},  // malformed: still bounded, the parser judges the rest
  };
  for (const Case& c : cases)
    EXPECT_EQ(json_text_depth_within(c.text, c.limit), c.within) << c.text;
}

TEST(JsonIo, ParseAndDumpRefuseWhatIsTooDeep) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_THROW(parse_json(deep), JsonTooDeep);
  std::string ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_NO_THROW(parse_json(ok));
  // A value built in code past the limit is not dumped (the dump would recurse).
  json v = 1;
  for (size_t i = 0; i <= kMaxJsonDepth; ++i) v = json::array({std::move(v)});
  EXPECT_THROW(dump_compact(v), JsonTooDeep);
  EXPECT_THROW(dump_json(v, 2, JsonEscape::kKeepUnicode), JsonTooDeep);
  EXPECT_FALSE(json_depth_within(v, kMaxJsonDepth));
  EXPECT_TRUE(json_depth_within(v[0], kMaxJsonDepth));
  EXPECT_NO_THROW(dump_compact(v[0]));
}

}  // namespace
}  // namespace karvelt
