// Per-provider circuit breaker for model calls: consecutive failures open a provider's circuit
// for an exponentially growing cooldown (billing failures on a schedule of their own); once it
// has run out, calls go through as half-open probes until one succeeds or fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/base/sharded_map.hpp"

namespace kestovan::runtime::llm {

struct CooldownConfig {
  std::uint64_t base_cooldown_secs = 10;
  std::uint64_t max_cooldown_secs = 300;
  double backoff_multiplier = 2.0;
  std::uint32_t max_exponent = 5;
  std::uint64_t billing_base_cooldown_secs = 300;
  std::uint64_t billing_max_cooldown_secs = 3600;
  double billing_backoff_multiplier = 2.0;
  std::uint64_t probe_interval_secs = 30;
  bool probe_enabled = true;
};

struct ProviderCooldownState {
  std::chrono::seconds cooldown{0};
  std::optional<std::chrono::steady_clock::time_point> opened_at;
  std::optional<std::chrono::steady_clock::time_point> last_probe_at;
  std::uint32_t error_count = 0;
  bool is_billing = false;
};

struct CooldownVerdict {
  enum class Kind { Allow, Probe, Blocked };
  Kind kind = Kind::Allow;
  std::string reason;                // Blocked only
  std::uint64_t remaining_secs = 0;  // Blocked only

  static CooldownVerdict allow() { return {}; }
  static CooldownVerdict probe() { return {Kind::Probe, {}, 0}; }
  static CooldownVerdict blocked(std::string reason, std::uint64_t remaining) {
    return {Kind::Blocked, std::move(reason), remaining};
  }
  friend bool operator==(const CooldownVerdict&, const CooldownVerdict&) = default;
};

class ProviderCooldown {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  explicit ProviderCooldown(CooldownConfig config, NowFn now = {});

  CooldownVerdict check(std::string_view provider);
  void record_failure(std::string_view provider, bool is_billing);
  void record_success(std::string_view provider);

  // A copy of the provider's state, if it has one.
  std::optional<ProviderCooldownState> state(std::string_view provider) const;
  std::size_t tracked_providers() const;

 private:
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

  CooldownConfig config_;
  NowFn now_;
  base::ShardedMap<std::string, ProviderCooldownState> states_;
};

}  // namespace kestovan::runtime::llm
