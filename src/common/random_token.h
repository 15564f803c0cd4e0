// Unpredictable tokens for whatever must not be guessed: the headless host's bridge
// token, the lobby's secret key and its session ids.
#pragma once

#include <cstddef>
#include <string>

namespace karvelt {

// `bytes` bytes from the kernel's random source (getrandom) as lower-case
// hexadecimal digits (twice as many characters). Throws std::runtime_error when the
// source fails.
std::string random_hex(std::size_t bytes);

}  // namespace karvelt
