// Values spliced into scripts that the back end evaluates in a page (the popout's
// addPopoutTab('…'), notifications, page events). Every such value goes through
// these helpers, so no text a user or a peer chooses can end a literal early or make
// the script a syntax error.
//
// Escaped: the backslash, the quote in use, every control character (U+0000..U+001F,
// U+007F) including line breaks, U+2028 and U+2029 (line terminators inside a
// script), and "<" (so "</script>" cannot close an inline script). Invalid UTF-8
// bytes become U+FFFD. Everything else stays as it is, umlauts and emoji included.
#pragma once

#include <string>
#include <string_view>

#include "common/json_io.h"

namespace karvelt {

// The inside of a JS string literal delimited by `quote` (' or ").
std::string js_escape(std::string_view text, char quote);

// A complete double-quoted JS string literal.
std::string js_string_literal(std::string_view text);

// A JSON value as a JS expression with the same escaping of its texts.
std::string js_json_literal(const json& value);

// A double-quoted literal that is ASCII only: every character outside ASCII as a
// \u escape (beyond U+FFFF a surrogate pair, lower-case hex), quote, backslash and
// control characters escaped as JSON does, and "<", ">", "&" as \u escapes. Both a
// JSON string and a JS string literal with the same value.
std::string js_ascii_string_literal(std::string_view text);

}  // namespace karvelt
