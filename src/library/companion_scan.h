// A one-pass reader for the JSON companion of a listed entry. A listing opens every
// companion of a folder but needs only four members of each (`name` and `imageUrl`
// of `data`, and of the top level); building the whole document for that made a
// listing several times slower than reading the files. This reader checks the
// whole text as JSON (UTF-8, grammar, escapes; common/json_scan.h), decodes only
// those members and skips the rest without building anything.
//
// Duplicate keys: the last one wins, as with the full parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace karvelt {

// A member's text as the companion holds it: the raw JSON string, quotes included.
struct CompanionText {
  std::string_view raw;
  bool escaped = false;   // holds a backslash escape
  bool dump_form = true;  // its escapes are the ones the compact dump writes
  bool empty() const { return raw.size() <= 2; }
};

struct CompanionSlices {
  // A member's last value when that is text; nullopt when absent or not text.
  std::optional<CompanionText> data_name, data_image, top_name, top_image;
};

// As scan_companion, answering the members' raw text (views of `text`).
CompanionSlices scan_companion_slices(std::string_view text);

// The decoded text of a member.
std::string decode_companion_text(const CompanionText& t);

struct CompanionFields {
  // A member's last value when that is text; nullopt when absent or not text.
  std::optional<std::string> data_name, data_image, top_name, top_image;
};

// Throws std::runtime_error for text that is not JSON, a top level that is not an
// object, or a `data` member that is not an object.
CompanionFields scan_companion(std::string_view text);

}  // namespace karvelt
