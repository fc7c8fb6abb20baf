#include "middleware/security_headers.hpp"

#include <array>
#include <random>

#include "kestovan/base/uuid.hpp"

namespace kestovan::api {

void apply_security_headers(Response& res) {
  // Room for these seven and the request id, vary and content-encoding the outer layers add.
  res.headers.reserve(res.headers.size() + 10);
  res.headers.set("x-content-type-options", "nosniff");
  res.headers.set("x-frame-options", "DENY");
  res.headers.set("x-xss-protection", "1; mode=block");
  if (!res.headers.contains("content-security-policy"))
    res.headers.add("content-security-policy", "default-src 'none'; frame-ancestors 'none'");
  res.headers.set("referrer-policy", "strict-origin-when-cross-origin");
  if (!res.headers.contains("cache-control")) res.headers.add("cache-control", "no-store, no-cache, must-revalidate");
  res.headers.set("strict-transport-security", "max-age=63072000; includeSubDomains");
}

std::string new_request_id() {
  // Ids only tell requests apart in replies and logs: a generator per thread, seeded from the
  // system, spares every request a trip to the system's random source.
  thread_local std::mt19937_64 engine = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < 16; i += 8) {
    std::uint64_t v = engine();
    for (std::size_t k = 0; k < 8; ++k) b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  // The text of a Uuid (lowercase, dashed), written straight into one string.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

std::uint64_t latency_ms(std::uint64_t nanos) { return nanos / 1'000'000; }

}  // namespace kestovan::api
