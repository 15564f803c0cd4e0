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

struct CompanionFields {
  // A member's last value when that is text; nullopt when absent or not text.
  std::optional<std::string> data_name, data_image, top_name, top_image;
};

// Throws std::runtime_error for text that is not JSON, a top level that is not an
// object, or a `data` member that is not an object.
CompanionFields scan_companion(std::string_view text);

}  // namespace karvelt
