// The program's fixed values that users see: version, window titles, folder names.
#pragma once

#include "config/version.h"

namespace karvelt {

// The version comes from the build's project version (one place for it).
inline constexpr const char* CURRENT_VERSION = KARVELT_VERSION;
inline constexpr const char* APP_TITLE = "Karvelt: RPG Toolset";
inline constexpr const char* VIEWER_TITLE = "Karvelt Viewer";
inline constexpr const char* POPOUT_TITLE = "Kompendium";
inline constexpr const char* LIBRARY_DIR = "library";

}  // namespace karvelt
