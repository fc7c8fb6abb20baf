#pragma once
// The few cryptographic pieces of the access control: HMAC-SHA256, standard Base64 with
// canonical padding, secret comparison in constant time and random bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestovan::api {

// HMAC-SHA256 of `data` under `key`, as 64 lowercase hexadecimal digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

std::string base64_encode(std::string_view bytes);
// Standard alphabet; missing, extra or wrong padding and stray characters fail.
std::optional<std::string> base64_decode(std::string_view text);

// Equal length and equal bytes; equal-length inputs are compared over their whole length
// without stopping at the first difference.
bool constant_time_equals(std::string_view a, std::string_view b);

// `n` bytes from the system's random generator, as hexadecimal digits.
std::string random_hex(std::size_t n);

}  // namespace kestovan::api
