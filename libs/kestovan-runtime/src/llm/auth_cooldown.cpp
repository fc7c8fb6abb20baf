#include "kestovan/runtime/llm/auth_cooldown.hpp"

#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "runtime_log.hpp"

namespace kestovan::runtime::llm {

namespace {

std::uint64_t saturating_secs(double value) {
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

ProviderCooldown::ProviderCooldown(CooldownConfig config, NowFn now)
    : config_(config), now_(std::move(now)) {}

ProviderCooldown::Shard& ProviderCooldown::shard_for(std::string_view provider) const {
  return shards_[std::hash<std::string_view>{}(provider) % kShards];
}

void ProviderCooldown::record_failure(std::string_view provider, bool is_billing) {
  auto& shard = shard_for(provider);
  std::uint32_t count;
  std::uint64_t secs;
  {
    std::unique_lock lock(shard.mu);
    auto& st = shard.states[std::string(provider)];
    if (st.error_count < std::numeric_limits<std::uint32_t>::max()) ++st.error_count;
    st.is_billing = is_billing;
    std::uint32_t exponent = st.error_count - 1;
    exponent = std::min(exponent, is_billing ? 10u : config_.max_exponent);
    double base = static_cast<double>(is_billing ? config_.billing_base_cooldown_secs : config_.base_cooldown_secs);
    double mult = is_billing ? config_.billing_backoff_multiplier : config_.backoff_multiplier;
    double ceiling = static_cast<double>(is_billing ? config_.billing_max_cooldown_secs : config_.max_cooldown_secs);
    secs = saturating_secs(std::min(ceiling, base * std::pow(mult, static_cast<double>(exponent))));
    st.opened_at = now();
    st.cooldown = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
        std::min<std::uint64_t>(secs, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
    count = st.error_count;
  }
  log()->warn("{} provider={} error_count={} cooldown_secs={}",
              is_billing ? "circuit breaker: billing error, opening circuit" : "circuit breaker: error, opening circuit",
              provider, count, secs);
}

void ProviderCooldown::record_success(std::string_view provider) {
  auto& shard = shard_for(provider);
  bool recovered = false;
  {
    std::unique_lock lock(shard.mu);
    auto it = shard.states.find(std::string(provider));
    if (it == shard.states.end()) return;
    auto& st = it->second;
    recovered = st.error_count > 0;
    st.error_count = 0;
    st.is_billing = false;
    st.opened_at.reset();
    st.last_probe_at.reset();
    st.cooldown = std::chrono::seconds(0);
  }
  if (recovered)
    log()->info("circuit breaker: provider recovered, closing circuit provider={}", provider);
}

CooldownVerdict ProviderCooldown::check(std::string_view provider) {
  auto& shard = shard_for(provider);
  auto t = now();
  auto evaluate = [&](ProviderCooldownState& st, bool exclusive) -> std::optional<CooldownVerdict> {
    if (!st.opened_at) return CooldownVerdict::allow();
    auto elapsed = t > *st.opened_at ? t - *st.opened_at : Clock::duration::zero();
    // Compared in whole seconds: a cooldown of centuries does not fit the clock's nanoseconds.
    // The cooldown is whole seconds, so this is the exact comparison.
    const auto elapsed_secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    if (elapsed_secs >= st.cooldown) {
      log()->debug("circuit breaker: cooldown expired, half-open provider={}", provider);
      return CooldownVerdict::probe();
    }
    bool probe_due =
        config_.probe_enabled &&
        (!st.last_probe_at ||
         static_cast<std::uint64_t>((t > *st.last_probe_at
                                         ? std::chrono::duration_cast<std::chrono::seconds>(t - *st.last_probe_at)
                                         : std::chrono::seconds(0))
                                        .count()) >= config_.probe_interval_secs);
    if (probe_due) {
      if (!exclusive) return std::nullopt;  // needs the write side to note the probe
      st.last_probe_at = t;
      log()->debug("circuit breaker: allowing probe request provider={}", provider);
      return CooldownVerdict::probe();
    }
    // Whole seconds of (cooldown - elapsed), truncated: one less when elapsed has a fraction.
    auto remaining = (st.cooldown - elapsed_secs).count() - (elapsed > elapsed_secs ? 1 : 0);
    return CooldownVerdict::blocked(
        st.is_billing ? fmt::format("billing cooldown ({} errors)", st.error_count)
                      : fmt::format("error cooldown ({} errors)", st.error_count),
        static_cast<std::uint64_t>(std::max<std::int64_t>(remaining, 0)));
  };
  {
    std::shared_lock lock(shard.mu);
    auto it = shard.states.find(std::string(provider));
    if (it == shard.states.end()) return CooldownVerdict::allow();
    if (auto v = evaluate(it->second, false)) return *v;
  }
  std::unique_lock lock(shard.mu);
  auto it = shard.states.find(std::string(provider));
  if (it == shard.states.end()) return CooldownVerdict::allow();
  return *evaluate(it->second, true);
}

std::optional<ProviderCooldownState> ProviderCooldown::state(std::string_view provider) const {
  auto& shard = shard_for(provider);
  std::shared_lock lock(shard.mu);
  auto it = shard.states.find(std::string(provider));
  if (it == shard.states.end()) return std::nullopt;
  return it->second;
}

std::size_t ProviderCooldown::tracked_providers() const {
  std::size_t n = 0;
  for (auto& s : shards_) {
    std::shared_lock lock(s.mu);
    n += s.states.size();
  }
  return n;
}

}  // namespace kestovan::runtime::llm
