// The program's version. The values are defined in a translation unit the build
// generates from project(VERSION) of CMakeLists.txt (version.cpp.in) and puts
// into the config floor; an executable may link a version object of its own in front
// of that floor and so report another version with the very same code.
#pragma once

namespace karvelt {

extern const char* const CURRENT_VERSION;  // "MAJOR.MINOR.PATCH"
extern const int CURRENT_VERSION_MAJOR;
extern const int CURRENT_VERSION_MINOR;
extern const int CURRENT_VERSION_PATCH;

}  // namespace karvelt
