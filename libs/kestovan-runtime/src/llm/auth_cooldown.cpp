#include "kestovan/runtime/llm/auth_cooldown.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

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

ProviderCooldown::ProviderCooldown(CooldownConfig config, NowFn now) : config_(config), now_(std::move(now)) {}

void ProviderCooldown::record_failure(std::string_view provider, bool is_billing) {
  auto [count, secs] = states_.upsert(std::string(provider), [&](ProviderCooldownState& st) {
    if (st.error_count < std::numeric_limits<std::uint32_t>::max()) ++st.error_count;
    st.is_billing = is_billing;
    std::uint32_t exponent = st.error_count - 1;
    exponent = std::min(exponent, is_billing ? 10u : config_.max_exponent);
    double base = static_cast<double>(is_billing ? config_.billing_base_cooldown_secs : config_.base_cooldown_secs);
    double mult = is_billing ? config_.billing_backoff_multiplier : config_.backoff_multiplier;
    double ceiling = static_cast<double>(is_billing ? config_.billing_max_cooldown_secs : config_.max_cooldown_secs);
    std::uint64_t s = saturating_secs(std::min(ceiling, base * std::pow(mult, static_cast<double>(exponent))));
    st.opened_at = now();
    st.cooldown = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
        std::min<std::uint64_t>(s, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
    return std::pair<std::uint32_t, std::uint64_t>(st.error_count, s);
  });
  log()->warn(
      "{} provider={} error_count={} cooldown_secs={}",
      is_billing ? "circuit breaker: billing error, opening circuit" : "circuit breaker: error, opening circuit",
      provider, count, secs);
}

void ProviderCooldown::record_success(std::string_view provider) {
  auto recovered = states_.update(std::string(provider), [](ProviderCooldownState& st) {
    bool was_open = st.error_count > 0;
    st.error_count = 0;
    st.is_billing = false;
    st.opened_at.reset();
    st.last_probe_at.reset();
    st.cooldown = std::chrono::seconds(0);
    return was_open;
  });
  if (recovered.value_or(false))
    log()->info("circuit breaker: provider recovered, closing circuit provider={}", provider);
}

CooldownVerdict ProviderCooldown::check(std::string_view provider) {
  const std::string key(provider);
  auto t = now();
  // Nothing when a probe is due: noting it needs the write side.
  auto evaluate = [&](const ProviderCooldownState& st) -> std::optional<CooldownVerdict> {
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
    if (probe_due) return std::nullopt;
    // Whole seconds of (cooldown - elapsed), truncated: one less when elapsed has a fraction.
    auto remaining = (st.cooldown - elapsed_secs).count() - (elapsed > elapsed_secs ? 1 : 0);
    return CooldownVerdict::blocked(st.is_billing ? fmt::format("billing cooldown ({} errors)", st.error_count)
                                                  : fmt::format("error cooldown ({} errors)", st.error_count),
                                    static_cast<std::uint64_t>(std::max<std::int64_t>(remaining, 0)));
  };
  auto seen = states_.read(key, evaluate);
  if (!seen) return CooldownVerdict::allow();
  if (*seen) return **seen;
  auto noted = states_.update(key, [&](ProviderCooldownState& st) {
    if (auto v = evaluate(st)) return *v;
    st.last_probe_at = t;
    log()->debug("circuit breaker: allowing probe request provider={}", provider);
    return CooldownVerdict::probe();
  });
  return noted.value_or(CooldownVerdict::allow());
}

std::optional<ProviderCooldownState> ProviderCooldown::state(std::string_view provider) const {
  return states_.get(std::string(provider));
}

std::size_t ProviderCooldown::tracked_providers() const { return states_.size(); }

}  // namespace kestovan::runtime::llm
