// The maker's web service address and key.
#pragma once

#include <string>

namespace karvelt {

// KARVELT_SERVICE_URL / KARVELT_SERVICE_KEY when set, else the build's defaults. The
// base address carries no trailing "/".
std::string service_base_url();
std::string service_key();

}  // namespace karvelt
