/*
 * Hands out one mutex per path, created on first request and never removed, so returned references
 * stay valid.
 */
#include "config/file_lock.h"

#include <map>
#include <memory>
#include <string>

namespace karvelt {

std::mutex& mutex_for_file(const std::filesystem::path& path) {
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  // "a/./b" and "a/b" share a mutex; symbolic links are not resolved.
  std::string key = path.lexically_normal().string();
  std::lock_guard<std::mutex> lock(registry_mu);
  auto& slot = registry[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace karvelt
