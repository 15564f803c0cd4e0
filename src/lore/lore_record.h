// What the lore index keeps of one JSON file, read straight from its bytes.
//
// The file is checked whole (UTF-8, JSON grammar) but only the members the index
// uses are decoded: the fields object (`data` when it is an object, else the whole
// record), the top-level `type`, the name or title, the nine searched fields and
// the members that make up a hit's summary. Long values that nobody searches (the
// Markdown copy, data-URL images) are stepped over, never converted or copied.
//
// The result equals what the full parser would give for the same file
// (lore_record_test compares the two): duplicate keys keep their first position
// and their last value, numbers and containers take the parser's text forms.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_io.h"

namespace karvelt {

// A hit's summary line is cut after this many characters in the context block.
inline constexpr size_t kLoreSummaryChars = 1000;

struct LoreRecord {
  std::string name;     // the name (or title) in text form
  std::string type;     // the type label: "Npc", "Creatures", "General", ...
  std::string text;     // the searchable text, lower case
  std::string summary;  // the first kLoreSummaryChars characters of the summary line
};

// `folder` is the name of the folder that directly holds the file. nullopt for a
// file left out silently (nothing but white space, or neither name nor title);
// throws std::runtime_error with the reason for one left out with a log line (not
// UTF-8, not JSON, not an object, a wrapped record whose `type` is not text).
std::optional<LoreRecord> read_lore_record(std::string_view bytes, std::string_view folder);

// The same from a parsed record (the full parser's view; used for comparison).
std::optional<LoreRecord> lore_record_of(const json& record, std::string_view folder);

// One hit's summary: the members whose value is non-empty text, a non-zero whole
// number or true, as a one-line JSON object with ", " and ": ", non-ASCII kept.
std::string lore_summary(const json& fields);

// First character in title case, all others in lower case ("npcs" -> "Npcs").
std::string capitalize_label(std::string_view text);

}  // namespace karvelt
