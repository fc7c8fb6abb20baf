#include "rate_limiter/rate_limiter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <vector>

#include "api_log.hpp"
#include "kestovan/api/routes/api_error.hpp"
#include "kestovan/base/uuid.hpp"

namespace kestovan::api {

namespace {

bool equals_any(std::string_view path, std::initializer_list<std::string_view> options) {
  for (auto o : options)
    if (path == o) return true;
  return false;
}

std::uint64_t monotonic_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

std::uint32_t operation_cost(std::string_view method, std::string_view path) {
  if (path == "/api/health") return 1;
  if (method == "GET") {
    if (equals_any(path, {"/api/status", "/api/version", "/api/tools", "/api/system/daemon-resources"})) return 1;
    if (equals_any(path, {"/api/agents", "/api/skills", "/api/config", "/api/peers", "/api/plix/library",
                          "/api/plix/library/curated", "/api/events/stream", "/api/logs/daemon/stream"}))
      return 2;
    if (path.ends_with("/llm-tools")) return 2;
    if (path == "/api/usage") return 3;
    if (equals_any(path, {"/api/plix/runtime-version", "/api/version/github-latest", "/api/product-notifications"}))
      return 8;
    if (path.starts_with("/api/marketplace")) return 10;
    return 5;
  }
  if (method == "POST") {
    if (path == "/api/agents") return 50;
    if (path.find("/message") != std::string_view::npos) return 30;
    if (path.find("/run") != std::string_view::npos) return 100;
    if (path == "/api/migrate") return 100;
    if (path == "/api/skills/install") return 50;
    if (path == "/api/skills/uninstall") return 10;
    if (path == "/api/learning/skill-draft") return 20;
    if (path == "/api/plix/library/register-curated") return 40;
    return 5;
  }
  if (method == "PUT") return path.find("/update") != std::string_view::npos ? 10 : 5;
  return 5;
}

RateLimiter::RateLimiter(RateLimitSettings settings, Clock clock)
    : interval_ns_(static_cast<std::uint64_t>(settings.emission_interval.count())),
      tolerance_ns_(static_cast<std::uint64_t>(settings.burst > 0 ? settings.burst - 1 : 0) * interval_ns_),
      clock_(clock ? std::move(clock) : Clock(&monotonic_ns)) {}

bool RateLimiter::check(const std::string& key, std::uint32_t cost) {
  const std::uint64_t n = cost;
  const std::uint64_t extra = n == 0 ? 0 : (n - 1) * interval_ns_;
  if (extra > tolerance_ns_) return false;
  const std::uint64_t now = clock_();
  bool created = false;
  bool admitted = tats_.upsert(key, [&](std::uint64_t& tat) {
    if (tat == 0) {  // a new key (an admitted request always leaves a later time behind)
      created = true;
      tat = now;
    }
    // Refused while now < tat + (n-1)T - tau, the subtraction stopping at zero.
    std::uint64_t reach = tat + extra;
    std::uint64_t allow_at = reach > tolerance_ns_ ? reach - tolerance_ns_ : 0;
    if (now < allow_at) return false;
    tat = std::max(tat, now) + n * interval_ns_;
    return true;
  });
  if (created && (new_keys_.fetch_add(1, std::memory_order_relaxed) + 1) % kSweepEvery == 0) sweep(now);
  return admitted;
}

void RateLimiter::sweep(std::uint64_t now) {
  std::vector<std::string> full;
  tats_.for_each([&](const std::string& k, const std::uint64_t& tat) {
    if (tat <= now) full.push_back(k);
  });
  for (const auto& k : full) tats_.erase_if(k, [&](std::uint64_t& tat) { return tat <= now; });
}

std::shared_ptr<RateLimiter> create_rate_limiter(RateLimitSettings settings, RateLimiter::Clock clock) {
  return std::make_shared<RateLimiter>(settings, std::move(clock));
}

std::string rate_limit_key(const Request& req) {
  if (!req.peer) return "127.0.0.1";
  const auto& ip = req.peer->ip;
  if (!ip.is_v4()) return ip.to_string();
  // Every request asks for its key: dotted decimal written by hand, the same text the
  // address's own to_string gives, without its trip through inet_ntop.
  std::string out;
  out.reserve(15);
  for (auto octet : ip.to_v4().to_bytes()) {
    if (!out.empty()) out += '.';
    char digits[3];
    auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), static_cast<unsigned>(octet));
    out.append(digits, end);
  }
  return out;
}

Response rate_limit_refusal(const Request& req, std::uint32_t cost) {
  auto path = req.path();
  auto key = rate_limit_key(req);
  api_log()->warn("GCRA rate limit exceeded ip={} cost={} path={}", key, cost, path);
  auto detail =
      fmt::format("Token budget exhausted for this IP (cost {} for {} {}). Retry after ~60s.", cost, req.method, path);
  auto request_id = req.request_id ? *req.request_id : base::Uuid::v4().to_string();
  auto res = Response::json(429, api_error_body(request_id, path, "Rate limit exceeded", detail,
                                                "Reduce request frequency or spread heavy operations (spawn, chat, "
                                                "workflows) over time."));
  res.headers.add("retry-after", "60");
  return res;
}

}  // namespace kestovan::api
