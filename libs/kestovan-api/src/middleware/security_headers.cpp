#include "middleware/security_headers.hpp"

#include "kestovan/base/uuid.hpp"

namespace kestovan::api {

void apply_security_headers(Response& res) {
  res.headers.set("x-content-type-options", "nosniff");
  res.headers.set("x-frame-options", "DENY");
  res.headers.set("x-xss-protection", "1; mode=block");
  if (!res.headers.contains("content-security-policy"))
    res.headers.add("content-security-policy", "default-src 'none'; frame-ancestors 'none'");
  res.headers.set("referrer-policy", "strict-origin-when-cross-origin");
  if (!res.headers.contains("cache-control")) res.headers.add("cache-control", "no-store, no-cache, must-revalidate");
  res.headers.set("strict-transport-security", "max-age=63072000; includeSubDomains");
}

std::string new_request_id() { return base::Uuid::v4().to_string(); }

std::uint64_t latency_ms(std::uint64_t nanos) { return nanos / 1'000'000; }

}  // namespace kestovan::api
