// Images between the pages and the outside: a local file read into a data URL, a
// remote image saved into the library (generated_images/), a remote image fetched
// into a data URL.
//
// Remote fetches speak http and https only, also after redirects, and stop at
// kMaxImageBytes: a page hands over whatever address it has, and libcurl would
// otherwise reach file: and other schemes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/json_io.h"
#include "library/library_changes.h"

namespace karvelt {

inline constexpr uint64_t kMaxImageBytes = 50ull * 1024 * 1024;

// "image/" + the subtype that the path's extension selects (png when unknown).
std::string image_media_type(const std::filesystem::path& path);

json read_local_image(const std::string& path);

json save_image_from_url(LibraryChanges& library, const std::string& url,
                         const std::string& filename_hint);

struct ImageFetchOptions {
  int attempts = 3;
  std::chrono::milliseconds pause{5000};  // between attempts
  long timeout_ms = 90000;
  // Waits between attempts; replaceable so unit tests need not sleep.
  std::function<void(std::chrono::milliseconds)> sleep;
};

json fetch_image_as_base64(const std::string& url, const ImageFetchOptions& options = {});

}  // namespace karvelt
