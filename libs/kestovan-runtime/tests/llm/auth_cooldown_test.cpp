#include "kestovan/runtime/llm/auth_cooldown.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kestovan::runtime::llm {
namespace {

using namespace std::chrono_literals;
using Kind = CooldownVerdict::Kind;

struct FakeClock {
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point{} + 1000h;
  ProviderCooldown::NowFn fn() {
    return [this] { return t; };
  }
};

CooldownConfig config(bool probes) {
  CooldownConfig c;
  c.base_cooldown_secs = 10;
  c.max_cooldown_secs = 300;
  c.backoff_multiplier = 2;
  c.max_exponent = 5;
  c.billing_base_cooldown_secs = 60;
  c.billing_max_cooldown_secs = 100000;
  c.billing_backoff_multiplier = 2;
  c.probe_interval_secs = 30;
  c.probe_enabled = probes;
  return c;
}

TEST(ProviderCooldown, BackoffSchedules) {
  FakeClock clock;
  ProviderCooldown cd(config(false), clock.fn());
  std::vector<std::int64_t> got;
  for (int i = 0; i < 9; ++i) {
    cd.record_failure("groq", false);
    got.push_back(cd.state("groq")->cooldown.count());
  }
  EXPECT_EQ(got, (std::vector<std::int64_t>{10, 20, 40, 80, 160, 300, 300, 300, 300}));
  // A billing failure after the others uses its own schedule, exponent capped at 10.
  ProviderCooldown billing(config(false), clock.fn());
  for (int i = 0; i < 5; ++i) billing.record_failure("openai", false);
  billing.record_failure("openai", true);
  EXPECT_EQ(billing.state("openai")->cooldown.count(), 60 * 32);
  EXPECT_TRUE(billing.state("openai")->is_billing);
}

TEST(ProviderCooldown, BlockedCountsDownThenHalfOpen) {
  FakeClock clock;
  ProviderCooldown cd(config(false), clock.fn());
  EXPECT_EQ(cd.check("groq").kind, Kind::Allow);
  cd.record_success("groq");
  EXPECT_EQ(cd.tracked_providers(), 0u);  // success creates no state

  cd.record_failure("groq", false);
  EXPECT_EQ(cd.check("groq"), CooldownVerdict::blocked("error cooldown (1 errors)", 10));
  clock.t += 3500ms;
  EXPECT_EQ(cd.check("groq"), CooldownVerdict::blocked("error cooldown (1 errors)", 6));
  clock.t += 6500ms;
  EXPECT_EQ(cd.check("groq").kind, Kind::Probe);
  EXPECT_EQ(cd.check("groq").kind, Kind::Probe);  // every call is a probe until an outcome
  EXPECT_EQ(cd.check("other").kind, Kind::Allow);

  cd.record_success("groq");
  EXPECT_EQ(cd.check("groq").kind, Kind::Allow);
  cd.record_failure("groq", false);
  EXPECT_EQ(cd.state("groq")->cooldown.count(), 10);  // back to the base

  cd.record_failure("acct", true);
  EXPECT_EQ(cd.check("acct").reason, "billing cooldown (1 errors)");
}

TEST(ProviderCooldown, CooldownsOfCenturiesStayBlocked) {
  // 10^13 s (about 317,000 years) and the saturated u64: in nanoseconds both would overflow
  // the clock's arithmetic and read as already expired.
  for (std::uint64_t secs : {std::uint64_t{10'000'000'000'000}, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(secs);
    FakeClock clock;
    CooldownConfig c = config(false);
    c.base_cooldown_secs = secs;
    c.max_cooldown_secs = secs;
    ProviderCooldown cd(c, clock.fn());
    cd.record_failure("p", false);
    const auto stored = static_cast<std::uint64_t>(cd.state("p")->cooldown.count());
    EXPECT_EQ(cd.check("p"), CooldownVerdict::blocked("error cooldown (1 errors)", stored));
    clock.t += 1500ms;
    EXPECT_EQ(cd.check("p"), CooldownVerdict::blocked("error cooldown (1 errors)", stored - 2));
  }
  // A probe interval beyond the signed range never comes due.
  FakeClock clock;
  CooldownConfig c = config(true);
  c.probe_interval_secs = std::numeric_limits<std::uint64_t>::max();
  ProviderCooldown cd(c, clock.fn());
  cd.record_failure("p", false);
  EXPECT_EQ(cd.check("p").kind, Kind::Probe);  // the first probe is due at once
  EXPECT_EQ(cd.check("p").kind, Kind::Blocked);
}

TEST(ProviderCooldown, ProbesAtTheirInterval) {
  FakeClock clock;
  ProviderCooldown cd(config(true), clock.fn());
  for (int i = 0; i < 6; ++i) cd.record_failure("p", false);  // 300 s open
  EXPECT_EQ(cd.check("p").kind, Kind::Probe);
  clock.t += 29s;
  EXPECT_EQ(cd.check("p").kind, Kind::Blocked);
  clock.t += 1s;
  EXPECT_EQ(cd.check("p").kind, Kind::Probe);
  EXPECT_EQ(cd.check("p").kind, Kind::Blocked);
}

}  // namespace
}  // namespace kestovan::runtime::llm
