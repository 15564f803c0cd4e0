// JSON files as the library, the settings store and the credentials file hold them.
//
// Two written forms exist and stored files rely on both, byte for byte:
//   - unescaped: non-ASCII characters written as UTF-8 (entity records with indent 4,
//     settings and sessions with indent 2);
//   - escaped: every non-ASCII character as a \u sequence, surrogate pairs beyond
//     U+FFFF (credentials file, document meta records).
// Both put "," at line ends and ": " between key and value, keep members in the
// order received, and keep a float's point (1.0 stays 1.0).
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace karvelt {

using json = nlohmann::ordered_json;

enum class JsonEscape { kKeepUnicode, kEscapeNonAscii };

// How deep any JSON this program parses or dumps may nest. Parsing builds its tree
// without recursion, but copying, comparing and dumping a value recurse once per
// level, so a value nested deeper than this is refused before a tree exists: parse
// and dump throw JsonTooDeep. No record of the program comes close; bridge calls
// have a tighter limit of their own (bridge/dispatcher.h), so whatever a call stores
// can be read back.
inline constexpr std::size_t kMaxJsonDepth = 512;

class JsonTooDeep : public std::runtime_error {
 public:
  explicit JsonTooDeep(std::size_t limit);
};

// Whether the arrays and objects of `text` nest at most `limit` deep. One pass over
// the bytes, strings skipped; says nothing about whether the text is valid JSON.
bool json_text_depth_within(std::string_view text, std::size_t limit);

// The same for a value, without recursion.
bool json_depth_within(const json& value, std::size_t limit);

// The text of `value`; indent < 0 gives the compact one-line form (", " and ": ").
// Throws JsonTooDeep beyond kMaxJsonDepth.
std::string dump_json(const json& value, int indent, JsonEscape escape);

// Compact form for the wire: no spaces, non-ASCII kept.
std::string dump_compact(const json& value);

// Parses JSON text; throws json::parse_error with a readable what(), JsonTooDeep
// beyond kMaxJsonDepth.
json parse_json(std::string_view text);

// Reads a whole file; throws std::runtime_error when it cannot be read.
std::string read_file_bytes(const std::filesystem::path& path);

// Reads a whole UTF-8 text file with CR LF and lone CR turned into LF.
std::string read_text_file(const std::filesystem::path& path);

json read_json_file(const std::filesystem::path& path);

// Writes `bytes` to a temporary file in the same folder, flushes it and renames it
// over `path`: a reader sees the old or the new content, never a part of it.
// `mode` applies to a newly created file (the temporary file gets it before any byte
// is written). Throws std::runtime_error with the reason on failure; the target is
// then untouched.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                       unsigned mode = 0644);

void write_json_file(const std::filesystem::path& path, const json& value, int indent,
                     JsonEscape escape, unsigned mode = 0644);

}  // namespace karvelt
