// A validating one-pass JSON scanner for readers that need a few members of large
// documents (the listing's companions, the lore index's records): it checks the
// whole text against the JSON grammar as the full parser does (strings, escapes,
// surrogate pairs, numbers, literals, nesting) but builds nothing; values are
// answered as byte ranges of the text and decoded only when asked for.
//
// UTF-8: outside strings JSON allows ASCII alone, which the grammar checks; inside
// strings the scanner checks every sequence beyond ASCII as it passes (no second
// pass over the file), failing with "text is not valid UTF-8". Containers are
// skipped with an explicit stack: deep nesting cannot exhaust the thread's stack.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace karvelt {

class JsonScanner {
 public:
  enum class Kind { kString, kNumber, kTrue, kFalse, kNull, kObject, kArray };

  // A value's bytes: [begin, end) of the text; strings include their quotes.
  struct Value {
    Kind kind;
    size_t begin, end;
    bool escaped = false;  // strings: the raw bytes hold a backslash escape
    // Strings: every escape is one the compact dump writes itself (\" \\ \b \f \n
    // \r \t), so the raw bytes are already the dumped form.
    bool dump_form = true;
  };

  explicit JsonScanner(std::string_view text) : t_(text) {}

  std::string_view text() const { return t_; }
  size_t pos() const { return i_; }
  bool at_end() const { return i_ >= t_.size(); }
  char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
  // Skips JSON white space (space, tab, line feed, carriage return).
  void ws();

  // Consumes one value of any kind, checked, and answers where it lies.
  Value value();

  // At an object: calls member(key) for each member, with `key` the key's raw
  // string value (quotes included) and the cursor at the member's value, which
  // `member` must consume (value(), or object() for a nested object).
  template <typename F>
  void object(F&& member) {
    expect('{');
    ws();
    if (peek() == '}') {
      ++i_;
      return;
    }
    for (;;) {
      ws();
      Value key = string();
      ws();
      expect(':');
      ws();
      member(key);
      ws();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      expect('}');
      return;
    }
  }

  // Consumes a string at the cursor.
  Value string();

  std::string_view slice(const Value& v) const { return t_.substr(v.begin, v.end - v.begin); }

  // The decoded text of a string value.
  std::string decode(const Value& v) const;
  // Appends the decoded text of a string value, stopping once `out` holds
  // `max_bytes` bytes or more (whole code points only).
  void decode_into(const Value& v, std::string& out, size_t max_bytes = std::string::npos) const;

  [[noreturn]] void fail(const char* what) const;

 private:
  void expect(char c) {
    if (peek() != c) fail("unexpected character");
    ++i_;
  }
  // Where the run of plain string bytes from `k` ends; may pass over simple
  // escapes on the way, noting them in `v` (escaped, dump_form).
  size_t plain_run_end(size_t k, Value& v);
  unsigned hex4();
  void number();
  void literal(const char* word);
  void skip_string();

  std::string_view t_;
  size_t i_ = 0;
};

// Appends `utf8` (valid UTF-8) as a JSON string literal, escaped as the program's
// compact dump escapes it: quote, backslash, \b \f \n \r \t, other control
// characters as \u00xx, everything else as it stands. Stops adding characters once
// `out` holds `max_bytes` bytes or more (the closing quote is then left out).
void append_json_string(std::string& out, std::string_view utf8,
                        size_t max_bytes = std::string::npos);

}  // namespace karvelt
