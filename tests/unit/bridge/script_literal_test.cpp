#include "bridge/script_literal.h"

#include <gtest/gtest.h>

namespace karvelt {
namespace {

TEST(ScriptLiteral, EscapesEverythingThatCouldEndOrBreakALiteral) {
  struct Case {
    const char* in;
    char quote;
    const char* out;
  };
  const Case cases[] = {
      {"plain/path.md", '\'', "plain/path.md"},
      {"Zwerg's Axt.md", '\'', "Zwerg\\'s Axt.md"},
      {"say \"hi\"", '"', "say \\\"hi\\\""},
      {"say \"hi\"", '\'', "say \"hi\""},
      {"C:\\lib\\a.md", '\'', "C:\\\\lib\\\\a.md"},
      {"a\\'b", '\'', "a\\\\\\'b"},
      {"line\nfeed", '\'', "line\\nfeed"},
      {"cr\rhere", '\'', "cr\\rhere"},
      {"tab\there", '\'', "tab\\there"},
      {"bell\x07"
       "x",
       '\'', "bell\\u0007x"},
      {"del\x7f", '\'', "del\\u007F"},
      {"ls\xe2\x80\xa8"
       "ps\xe2\x80\xa9",
       '\'', "ls\\u2028ps\\u2029"},
      {"</script><b>", '\'', "\\x3C/script>\\x3Cb>"},
      {"Eulenb\xc3\xa4r \xf0\x9f\x8e\xb2", '\'', "Eulenb\xc3\xa4r \xf0\x9f\x8e\xb2"},
      {"bad\xff"
       "byte",
       '\'',
       "bad\xef\xbf\xbd"
       "byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(js_escape(c.in, c.quote), c.out) << c.in;
  EXPECT_EQ(js_escape(std::string("nul\0x", 5), '\''), "nul\\u0000x");
}

TEST(ScriptLiteral, JsonValuesKeepOrderAndEscapeTexts) {
  json v = json::parse(R"({"z":1,"a":["x\ny",null,true,2.5],"k\u2028":"</"})");
  EXPECT_EQ(js_json_literal(v), R"({"z":1,"a":["x\ny",null,true,2.5],"k\u2028":"\x3C/"})");
  EXPECT_EQ(js_string_literal("it's"), "\"it's\"");
}

}  // namespace
}  // namespace karvelt
