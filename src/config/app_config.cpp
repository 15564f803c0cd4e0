#include "config/app_config.h"

#include <cstdlib>

#include "config/paths.h"

namespace karvelt {

std::string service_base_url() {
  std::string url = env_or_empty("KARVELT_SERVICE_URL");
  if (url.empty()) url = KARVELT_DEFAULT_SERVICE_URL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string service_key() {
  const char* v = std::getenv("KARVELT_SERVICE_KEY");
  return v ? std::string(v) : std::string(KARVELT_DEFAULT_SERVICE_KEY);
}

}  // namespace karvelt
