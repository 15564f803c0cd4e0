// The kinds of library entry: the record `type` a creator writes and the folder below
// the library root that holds its files. The one table of them on the C++ side (the
// pages keep theirs in web_creator/js/entity_types.js; a test holds the two equal).
#pragma once

#include <array>
#include <string_view>

namespace karvelt {

struct EntityType {
  std::string_view type;    // the record's `type`
  std::string_view folder;  // below the library root
};

// In the order of the all-files listing's members.
inline constexpr std::array<EntityType, 7> kEntityTypes{{
    {"creature", "creatures"},
    {"item", "items"},
    {"npc", "npcs"},
    {"character", "characters"},
    {"story", "stories"},
    {"document", "documents"},
    {"spell", "spells"},
}};

// Where a record of an unknown or missing type goes.
inline constexpr std::string_view kOtherFolder = "others";

// The folder of `type`, kOtherFolder when no kind has that type.
constexpr std::string_view folder_of_type(std::string_view type) {
  for (const EntityType& e : kEntityTypes)
    if (e.type == type) return e.folder;
  return kOtherFolder;
}

}  // namespace karvelt
