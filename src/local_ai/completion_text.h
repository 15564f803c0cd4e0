// The text of one completion, built piece by piece as tokens are decoded, with the
// caller's stop strings. The engine asks after every piece whether generation must
// end; the answer is the text before the first stop string.
//
// What must stay true: a stop string counts wherever it appears in the decoded text,
// also split over two or more pieces; the answer never holds a stop string, ends on
// a whole UTF-8 character (a character cut by the token limit is dropped) and has
// every invalid byte replaced by U+FFFD.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace karvelt {

class CompletionText {
 public:
  explicit CompletionText(std::vector<std::string> stops);

  // Appends the bytes of one decoded token. Answers true once the text holds a stop
  // string; later pieces are ignored.
  bool add(std::string_view piece);

  bool stopped() const { return stop_at_ != std::string::npos; }

  // The text before the first stop string (all of it when none appeared), cleaned.
  std::string answer() const;

 private:
  std::vector<std::string> stops_;
  size_t longest_stop_ = 0;
  std::string raw_;
  size_t stop_at_ = std::string::npos;
};

// `bytes` with a trailing incomplete UTF-8 sequence removed and every other invalid
// byte replaced by U+FFFD.
std::string clean_utf8_answer(std::string_view bytes);

}  // namespace karvelt
