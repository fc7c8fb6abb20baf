#pragma once
// Cryptographic digests and signature checks. OpenSSL stays behind the .cpp; callers see plain bytes and text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestovan::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 (FIPS 180-4) of the bytes.
Sha256Digest sha256(std::string_view data);
// The same digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// BLAKE3 of the bytes, the default 32-byte output, as 64 lower-case hexadecimal digits.
std::array<std::uint8_t, 32> blake3(std::string_view data);
std::string blake3_hex(std::string_view data);

// HMAC-SHA256 of `data` under `key`, as 64 lower-case hexadecimal digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// Equal length and equal bytes; equal-length inputs are compared over their whole length
// without stopping at the first difference, so a secret's prefix cannot be timed out of it.
bool constant_time_equals(std::string_view a, std::string_view b);

// `n` bytes from the system's random generator as hexadecimal digits; none when the
// generator fails.
std::optional<std::string> random_hex(std::size_t n);

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);
// Standard alphabet; missing, extra or wrong padding, non-zero dropped bits and stray
// characters fail.
std::optional<std::string> base64_decode(std::string_view text);

// Ed25519 (RFC 8032) signature check. The key must be 32 bytes that decompress to a point
// of the curve (checked before OpenSSL, which takes any 32 bytes), the signature 64 bytes;
// the error is a plain message naming what failed.
std::expected<void, std::string> ed25519_verify(std::span<const std::uint8_t> public_key,
                                                std::span<const std::uint8_t> message,
                                                std::span<const std::uint8_t> signature);

}  // namespace kestovan::base
