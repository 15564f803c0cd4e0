// Pieces of a request target and of request headers, taken apart without trusting
// them: percent-decoding that reports malformed escapes, query parameters, cookies,
// and the one way a URL path becomes a file below a folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace karvelt::net {

// Percent-decoding. nullopt for a malformed escape ("%", "%4", "%zz").
std::optional<std::string> percent_decode(std::string_view text);

// A target split at its first '?': the raw path and the raw query.
struct Target {
  std::string_view path;
  std::string_view query;
};
Target split_target(std::string_view target);

// The decoded value of the first `key=` parameter; "" when absent or malformed.
std::string query_param(std::string_view query, std::string_view key);

// The query without any parameter named `key`, other parameters as they came.
std::string query_without(std::string_view query, std::string_view key);

// The value of cookie `name` in a Cookie header; "" when absent.
std::string cookie_value(std::string_view header, std::string_view name);

// Constant-time comparison for secrets.
bool equal_secret(std::string_view a, std::string_view b);

// The file a raw URL path names below `folder`, or nullopt when it names none there.
// `raw` is the path as it came in the request ('/'-separated, still percent-encoded),
// relative to `folder`. Each segment is decoded on its own; a segment that decodes to
// something holding '/', '\' or NUL, that is not valid UTF-8, or a path that climbs
// above `folder` is refused. The answer is the resolved path (symbolic links
// followed) and lies inside the resolved `folder`; it need not exist.
std::optional<std::filesystem::path> contained_path(const std::filesystem::path& folder,
                                                    std::string_view raw);

// Content-Type for a file name's extension.
const char* mime_type(const std::filesystem::path& file);

}  // namespace karvelt::net
