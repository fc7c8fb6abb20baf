#pragma once
// The per-IP request budget: a keyed GCRA limiter (a capacity of 500 cost units refilled
// at 500 per minute by default) and the cost of each request by method and path.
//
// A key whose budget is full again holds no information (a new key behaves the same), so
// such entries are swept out as the table grows: the table holds about the clients of the
// last minute, however many addresses have ever called.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kestovan/api/server/http.hpp"
#include "kestovan/api/server/router.hpp"
#include "kestovan/base/sharded_map.hpp"

namespace kestovan::api {

// The cost of one request, 1 to 100.
std::uint32_t operation_cost(std::string_view method, std::string_view path);

class RateLimiter {
 public:
  using Clock = std::function<std::uint64_t()>;  // monotonic nanoseconds

  RateLimiter(RateLimitSettings settings, Clock clock);

  // Charges `cost` units to `key` now; false (and nothing charged) when the budget cannot pay.
  bool check(const std::string& key, std::uint32_t cost);
  std::size_t tracked_keys() const { return tats_.size(); }

 private:
  static constexpr std::size_t kShards = 16;
  // A shard is swept after this many new keys.
  static constexpr std::uint32_t kSweepEvery = 256;

  void sweep(std::uint64_t now);

  std::uint64_t interval_ns_;
  std::uint64_t tolerance_ns_;
  Clock clock_;
  base::ShardedMap<std::string, std::uint64_t, kShards> tats_;
  std::atomic<std::uint32_t> new_keys_{0};
};

std::shared_ptr<RateLimiter> create_rate_limiter(RateLimitSettings settings = {}, RateLimiter::Clock clock = {});

// The client key of a request: its peer's IP address, 127.0.0.1 without one.
std::string rate_limit_key(const Request& req);

// The 429 reply.
Response rate_limit_refusal(const Request& req, std::uint32_t cost);

}  // namespace kestovan::api
