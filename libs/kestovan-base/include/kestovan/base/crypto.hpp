#pragma once
// Cryptographic digests. OpenSSL stays behind the .cpp; callers see plain bytes and text.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestovan::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 (FIPS 180-4) of the bytes.
Sha256Digest sha256(std::string_view data);
// The same digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace kestovan::base
