// The release notes the changelog shows, in German and English.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace karvelt {

struct ReleaseNote {
  std::vector<std::string> de;
  std::vector<std::string> en;
};

// Version text -> notes, newest first in the source. Only the entry of
// CURRENT_VERSION is ever read.
const std::map<std::string, ReleaseNote>& release_notes();

}  // namespace karvelt
