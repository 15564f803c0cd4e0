#include "local_ai/completion_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"

namespace karvelt {
namespace {

// A piece stream as llama.cpp hands it out, token by token, against the engine's
// two stop strings.
struct StreamCase {
  const char* what;
  std::vector<std::string> pieces;
  std::string answer;
  bool stopped;
  size_t pieces_taken;  // add() answered true at this piece (1-based); 0: never
};

TEST(CompletionText, StopsOnScriptedPieceStreams) {
  const std::vector<StreamCase> cases = {
      {"no stop", {" Ich", " bin", " ein", " Zwerg."}, " Ich bin ein Zwerg.", false, 0},
      {"stop inside one piece", {" Hallo", " Welt\n\nUser: wer?"}, " Hallo Welt", true, 2},
      {"paragraph split over two pieces", {" Ja.", "\n", "\n", "Nein"}, " Ja.", true, 3},
      {"User: split over three pieces", {" Gut", " Us", "er", ": und"}, " Gut ", true, 4},
      {"first stop wins", {"a User: b\n\nc"}, "a ", true, 1},
      {"a lone newline is no stop", {"eins\n", "zwei"}, "eins\nzwei", false, 0},
      {"user lower-case is no stop", {"user: hi"}, "user: hi", false, 0},
      {"stop at the very start", {"\n\n", "rest"}, "", true, 1},
  };
  for (const StreamCase& c : cases) {
    CompletionText text({"User:", "\n\n"});
    size_t taken = 0;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      if (text.add(c.pieces[i])) {
        taken = i + 1;
        break;
      }
    }
    EXPECT_EQ(text.answer(), c.answer) << c.what;
    EXPECT_EQ(text.stopped(), c.stopped) << c.what;
    EXPECT_EQ(taken, c.pieces_taken) << c.what;
  }
}

TEST(CompletionText, MultiByteCharactersSplitOverPieces) {
  // "Drache ü" where ü (C3 BC) arrives in two tokens, as byte-fallback tokens do.
  CompletionText whole({"User:", "\n\n"});
  whole.add("Drache \xC3");
  EXPECT_EQ(whole.answer(), "Drache ");  // the unfinished character is not shown half
  whole.add("\xBC!");
  EXPECT_EQ(whole.answer(), "Drache \xC3\xBC!");

  // The token limit cuts a four-byte character (U+1F409 dragon) after two bytes.
  CompletionText cut({"User:"});
  cut.add("Feuer \xF0\x9F");
  EXPECT_EQ(cut.answer(), "Feuer ");
  EXPECT_TRUE(is_valid_utf8(cut.answer()));

  // A character that a stop string cuts short is dropped as well.
  CompletionText before_stop({"\n\n"});
  EXPECT_TRUE(before_stop.add("a\xE2\x82\n\nb"));
  EXPECT_EQ(before_stop.answer(), "a");
}

TEST(CompletionText, InvalidBytesAreReplaced) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  for (const Case& c : std::vector<Case>{
           {"ok", "ok"},
           {"a\xFF"
            "b",
            "a" + fffd + "b"},
           {"\x80", fffd},                        // a lone continuation byte
           {"x\xC0\xAF", "x" + fffd + fffd},      // overlong form
           {"\xED\xA0\x80", fffd + fffd + fffd},  // surrogate
           {"\xC3\xA4\xC3", "\xC3\xA4"},          // trailing lead byte dropped
           {"\xE2\x82\xAC", "\xE2\x82\xAC"},      // whole euro sign kept
           {"", ""},
       }) {
    std::string got = clean_utf8_answer(c.in);
    EXPECT_EQ(got, c.out);
    EXPECT_TRUE(is_valid_utf8(got));
  }
}

}  // namespace
}  // namespace karvelt
