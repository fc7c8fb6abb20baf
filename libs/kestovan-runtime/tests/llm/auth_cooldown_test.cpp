#include "kestovan/runtime/llm/auth_cooldown.hpp"

#include <gtest/gtest.h>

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
