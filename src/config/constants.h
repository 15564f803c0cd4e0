// The program's fixed values that users see: version (config/version.h), window
// titles, folder names.
#pragma once

#include "config/version.h"

namespace karvelt {

inline constexpr const char* APP_TITLE = "Karvelt: RPG Toolset";
inline constexpr const char* VIEWER_TITLE = "Karvelt Viewer";
inline constexpr const char* POPOUT_TITLE = "Kompendium";
inline constexpr const char* LIBRARY_DIR = "library";

}  // namespace karvelt
