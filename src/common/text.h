// UTF-8 text helpers. Every limit, cut or comparison that counts characters counts
// Unicode code points. Invalid UTF-8 bytes count as one code point each (decoded as
// U+FFFD) so that no input can make a helper throw.
#pragma once

#include <string>
#include <string_view>

namespace karvelt {

std::u32string to_u32(std::string_view utf8);
std::string to_utf8(std::u32string_view text);
std::string to_utf8(char32_t cp);

size_t count_code_points(std::string_view utf8);

// The first `n` code points of `utf8` (all of it when shorter).
std::string cut_code_points(std::string_view utf8, size_t n);

// Full Unicode lower-casing (ICU, root locale): "ß" stays, "İ" becomes "i̇", "ΣΑΣ"
// becomes "σας".
std::string to_lower(std::string_view utf8);

// White space as the pages' texts mean it: the Unicode White_Space property plus
// the information separators U+001C to U+001F.
bool is_space(char32_t cp);

// Removes white space (is_space) at both ends.
std::string trim(std::string_view utf8);
// The same without copying: only the ends are decoded. A malformed byte at an end
// counts as text and stops the trimming there.
std::string_view trim_view(std::string_view utf8);

// CR LF and lone CR become LF.
std::string normalize_newlines(std::string_view text);

bool starts_with_ci_ascii(std::string_view text, std::string_view prefix);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values
// beyond U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The byte length of the first `max_code_points` code points of `bytes` (all of it
// when shorter). Sets `*valid` to whether those bytes are well-formed UTF-8; on a
// malformed sequence the answer is where it starts.
size_t utf8_valid_prefix(std::string_view bytes, size_t max_code_points, bool* valid);

// Turns user text into a file base name: removes U+0000..U+001F and U+007F, then the
// nine characters < > : " / \ | ? *, folds every run of Unicode White_Space into one
// space and trims white space at both ends. Everything else stays (dots, umlauts,
// reserved device names); there is no length limit and the result may be empty, so
// every caller decides its own fallback.
std::string sanitize_filename(std::string_view text);

}  // namespace karvelt
