// Library listings: preview records (one card per entry), category listings sorted
// by code point, and the cache of the all-files listing.
//
// Preview record members, in this order (the pages rely on them):
//   name, path (full path of the .md file), imageUrl (text, "" when none),
//   type (the folder name as listed).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_io.h"

namespace karvelt {

// How much of a Markdown file the preview fallback reads, in characters.
inline constexpr size_t kPreviewHeadChars = 4096;

// What the Markdown fallback finds in the head of a file (LF line ends).
struct MarkdownPreview {
  std::optional<std::string> title;  // from a first line "# ..."
  std::optional<std::string> image;  // first Markdown image, else first HTML <img src>
};
MarkdownPreview scan_markdown_preview(std::string_view head);

// The first `max_chars` characters of a UTF-8 text file, CR LF and lone CR read as
// LF. Throws when the file cannot be read or those characters are not valid UTF-8.
std::string read_text_head(const std::filesystem::path& path, size_t max_chars);

// The whole file as UTF-8 text with LF line ends; throws when it cannot be read or
// is not valid UTF-8.
std::string read_utf8_text_file(const std::filesystem::path& path);

// The .json path beside a .md path: only the final ".md" is replaced.
std::string json_companion(const std::string& md_path);

// A folder name that names one folder directly below the library root: not ".",
// "..", and without a path separator. Anything else lists nothing.
bool is_plain_folder_name(const std::string& name);

// What a card shows of one entry: its name and its image ("" when none).
struct Preview {
  std::string name;
  std::string image;
};

// The preview of `file_name` (a ".md" file) in `folder_path`: the JSON companion's
// name and image, else the Markdown head's title and first image. Never throws: a
// companion or Markdown file that cannot be read costs a log line. `dir_fd`, when
// not -1, is the open folder, so the files are opened relative to it.
Preview preview_of(const std::string& folder_path, const std::string& file_name, int dir_fd = -1);

// One card for `file_name` in `folder_path`; `folder` goes into `type` unchanged.
json parse_file_preview(const std::filesystem::path& folder_path, const std::string& file_name,
                        const std::string& folder);

// The names of a folder's "*.md" entries (DM documents included) that are not
// folders, in the order the folder lists them. A missing folder gives none.
std::vector<std::string> markdown_names(const std::string& folder_path);

// What the folder's listing showed of a file: a regular file (its status need not
// be asked for), no such entry (nothing to open), or anything else (a link, a
// folder, a type the file system does not tell; read with every check).
enum class Listed : unsigned char { kUnknown, kRegular, kMissing };

// One read of a folder: its ".md" entries as markdown_names gives them, with what
// that read showed of each entry and of its JSON companion.
struct FolderEntries {
  std::vector<std::string> md;
  std::vector<Listed> md_kind, companion_kind;
};
FolderEntries folder_entries(const std::string& folder_path);

// Appends the card of `file_name` in `folder_path` to `out` as append_card_json
// writes it (the same name and image as preview_of) and answers the card's name.
// The kinds are what the folder's listing showed (Listed::kUnknown when nothing).
std::string append_preview_card(std::string& out, const std::string& folder_path, int dir_fd,
                                const std::string& file_name, Listed md_kind, Listed companion_kind,
                                std::string_view folder);

// The cards of every "*.md" entry of a folder (DM documents included), sorted
// stably by name in code point order. A missing folder gives an empty list.
json category_listing(const std::filesystem::path& folder_path, const std::string& folder);

// Stable sort of preview records by `name`, compared code point by code point.
void sort_by_name(json& previews);

// The sort key of a name: comparing keys byte by byte compares the names code
// point by code point (malformed bytes read as U+FFFD, as the full decoder does).
std::string name_key(std::string_view name);

// Appends one card as the compact JSON text the bridge sends:
// {"name":...,"path":...,"imageUrl":...,"type":...}.
void append_card_json(std::string& out, std::string_view name, std::string_view path,
                      std::string_view image, std::string_view folder);

}  // namespace karvelt
