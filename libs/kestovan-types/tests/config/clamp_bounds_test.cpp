#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::types {
namespace {

// One row: a field set to `in` must read `out` after clamping.
struct ClampRow {
  const char* name;
  std::function<void(KernelConfig&)> set;
  std::function<bool(const KernelConfig&)> check;
};

template <class T>
ClampRow row(const char* name, T KernelConfig::* section, auto field, auto in, auto out) {
  return {name, [=](KernelConfig& c) { (c.*section).*field = in; },
          [=](const KernelConfig& c) { return (c.*section).*field == out; }};
}

TEST(ClampBoundsTest, EveryStep) {
  using K = KernelConfig;
  auto fetch = [](std::uint64_t WebFetchConfig::* f, std::uint64_t in, std::uint64_t out, const char* n) {
    return ClampRow{n, [=](K& c) { c.web.fetch.*f = in; }, [=](const K& c) { return c.web.fetch.*f == out; }};
  };
  using B = BrowserConfig;
  using M = MemoryConfig;
  using L = LlmConfig;
  using E = AdaptiveEcoConfig;
  using T = ConversationTelemetryConfig;
  const std::vector<ClampRow> rows = {
      row("browser.timeout_secs 0", &K::browser, &B::timeout_secs, 0ull, 30ull),
      row("browser.timeout_secs 301", &K::browser, &B::timeout_secs, 301ull, 300ull),
      row("browser.max_sessions 0", &K::browser, &B::max_sessions, 0ull, 3ull),
      row("browser.max_sessions 101", &K::browser, &B::max_sessions, 101ull, 100ull),
      row("browser.max_sessions 5", &K::browser, &B::max_sessions, 5ull, 5ull),
      fetch(&WebFetchConfig::max_response_bytes, 0, 5000000, "fetch.max_response_bytes 0"),
      fetch(&WebFetchConfig::max_response_bytes, 60000000, 50000000, "fetch.max_response_bytes 60M"),
      fetch(&WebFetchConfig::timeout_secs, 0, 30, "fetch.timeout_secs 0"),
      fetch(&WebFetchConfig::timeout_secs, 121, 120, "fetch.timeout_secs 121"),
      row("memory.max_connections 0", &K::memory, &M::max_connections, 0ull, 16ull),
      row("memory.max_connections 513", &K::memory, &M::max_connections, 513ull, 512ull),
      row("memory.acquire_timeout_ms 0", &K::memory, &M::acquire_timeout_ms, 0ull, 30000ull),
      row("memory.acquire_timeout_ms 120001", &K::memory, &M::acquire_timeout_ms, 120001ull, 120000ull),
      row("memory.busy_timeout_ms 0", &K::memory, &M::busy_timeout_ms, 0ull, 5000ull),
      row("memory.busy_timeout_ms 300000", &K::memory, &M::busy_timeout_ms, 300000ull, 300000ull),
      row("memory.busy_timeout_ms 300001", &K::memory, &M::busy_timeout_ms, 300001ull, 300000ull),
      row("memory.shard_mode blanks", &K::memory, &M::shard_mode, std::string(" \t\u00a0"), std::string("single")),
      row("memory.shard_mode kept", &K::memory, &M::shard_mode, std::string(" Single "), std::string(" Single ")),
      row("llm.driver_isolation ISOLATED", &K::llm, &L::driver_isolation, std::string(" ISOLATED "),
          std::string("isolated")),
      row("llm.driver_isolation isolate", &K::llm, &L::driver_isolation, std::string("isolate"), std::string("shared")),
      row("llm.driver_isolation empty", &K::llm, &L::driver_isolation, std::string(), std::string("shared")),
      row("llm.client_timeout_ms 0", &K::llm, &L::client_timeout_ms, 0ull, 120000ull),
      row("llm.client_timeout_ms 600001", &K::llm, &L::client_timeout_ms, 600001ull, 600000ull),
      row("llm.connect_timeout_ms 0", &K::llm, &L::connect_timeout_ms, 0ull, 10000ull),
      row("llm.connect_timeout_ms 120001", &K::llm, &L::connect_timeout_ms, 120001ull, 120000ull),
      row("llm.max_cached_drivers 0", &K::llm, &L::max_cached_drivers, 0ull, 64ull),
      row("llm.max_cached_drivers 5000", &K::llm, &L::max_cached_drivers, 5000ull, 4096ull),
      row("eco.semantic_floor -0.5", &K::adaptive_eco, &E::semantic_floor, -0.5f, 0.0f),
      row("eco.semantic_floor 1.5", &K::adaptive_eco, &E::semantic_floor, 1.5f, 1.0f),
      row("eco.semantic_floor 0.82", &K::adaptive_eco, &E::semantic_floor, 0.82f, 0.82f),
      row("eco.enforce_min_consecutive_turns 0", &K::adaptive_eco, &E::enforce_min_consecutive_turns, 0u, 1u),
      row("eco.enforce_min_consecutive_turns 65", &K::adaptive_eco, &E::enforce_min_consecutive_turns, 65u, 64u),
      row("eco.circuit_breaker_window 0", &K::adaptive_eco, &E::circuit_breaker_window, 0u, 12u),
      row("eco.circuit_breaker_window 257", &K::adaptive_eco, &E::circuit_breaker_window, 257u, 256u),
      row("eco.circuit_breaker_min_below_floor 0", &K::adaptive_eco, &E::circuit_breaker_min_below_floor, 0u, 1u),
      row("eco.circuit_breaker_min_below_floor 300", &K::adaptive_eco, &E::circuit_breaker_min_below_floor, 300u, 256u),
      row("eco.post_circuit_cooldown_secs 0", &K::adaptive_eco, &E::post_circuit_cooldown_secs, 0ull, 0ull),
      row("eco.post_circuit_cooldown_secs 3M", &K::adaptive_eco, &E::post_circuit_cooldown_secs, 3000000ull,
          2592000ull),
      row("eco.min_secs_between_enforced_changes 3M", &K::adaptive_eco, &E::min_secs_between_enforced_changes,
          3000000ull, 2592000ull),
      row("eco.provider_prompt_cache_ttl_secs 0", &K::adaptive_eco, &E::provider_prompt_cache_ttl_secs, 0ull, 300ull),
      row("eco.provider_prompt_cache_ttl_secs 700000", &K::adaptive_eco, &E::provider_prompt_cache_ttl_secs, 700000ull,
          604800ull),
      row("eco.circuit_breaker_extra_window_when_prompt_cache 0", &K::adaptive_eco,
          &E::circuit_breaker_extra_window_when_prompt_cache, 0u, 0u),
      row("eco.circuit_breaker_extra_window_when_prompt_cache 999", &K::adaptive_eco,
          &E::circuit_breaker_extra_window_when_prompt_cache, 999u, 256u),
      row("telemetry.max_event_payload_bytes 0", &K::conversation_telemetry, &T::max_event_payload_bytes, 0ull,
          4096ull),
      row("telemetry.max_event_payload_bytes 5MiB", &K::conversation_telemetry, &T::max_event_payload_bytes,
          5ull * 1024 * 1024, 4194304ull),
  };
  for (const auto& r : rows) {
    KernelConfig c;
    r.set(c);
    c.clamp_bounds();
    EXPECT_TRUE(r.check(c)) << r.name;
    c.clamp_bounds();  // a second pass changes nothing
    EXPECT_TRUE(r.check(c)) << r.name << " (second pass)";
  }

  // The runtime-limits step is that section's own clamp.
  KernelConfig limits;
  limits.runtime_limits.max_iterations = 0;
  RuntimeLimitsConfig expected = limits.runtime_limits;
  expected.clamp_bounds();
  limits.clamp_bounds();
  EXPECT_EQ(limits.runtime_limits, expected);
  EXPECT_NE(limits.runtime_limits.max_iterations, 0u);

  KernelConfig nan;
  nan.adaptive_eco.semantic_floor = std::nanf("");
  nan.clamp_bounds();
  EXPECT_TRUE(std::isnan(nan.adaptive_eco.semantic_floor));
}

TEST(ClampBoundsTest, IsolatedModeIgnoresAsciiCaseButNotBlanks) {
  LlmConfig l;
  l.driver_isolation = "IsoLated";
  EXPECT_TRUE(l.is_isolated_mode());
  l.driver_isolation = " isolated";
  EXPECT_FALSE(l.is_isolated_mode());
  l.clamp_bounds();
  EXPECT_TRUE(l.is_isolated_mode());
  EXPECT_EQ(l.driver_isolation, "isolated");
}

TEST(ResolveApiKeyEnvTest, MappingThenProfilesThenDerivedName) {
  KernelConfig c;
  c.provider_api_keys = {{"openai", "MY_OPENAI"}, {"open-router", "WRONG"}, {"blank", ""}};
  c.auth_profiles["openai"] = {{"p", "PROFILE_KEY", 0}};
  c.auth_profiles["anthropic"] = {{"a", "FIVE", 5}, {"b", "ONE_FIRST", 1}, {"c", "ONE_SECOND", 1}};
  c.auth_profiles["groq"] = {};

  EXPECT_EQ(c.resolve_api_key_env("openai"), "MY_OPENAI");
  EXPECT_EQ(c.resolve_api_key_env("blank"), "");
  EXPECT_EQ(c.resolve_api_key_env("anthropic"), "ONE_FIRST");
  EXPECT_EQ(c.resolve_api_key_env("groq"), "GROQ_API_KEY");
  EXPECT_EQ(c.resolve_api_key_env("my-provider"), "MY_PROVIDER_API_KEY");
  EXPECT_EQ(c.resolve_api_key_env("Open-Router"), "OPEN_ROUTER_API_KEY");
}

TEST(EffectiveWorkspacesDirTest, SetValueOrHomeWorkspaces) {
  KernelConfig c;
  c.home_dir = "/u/.kestovan";
  EXPECT_EQ(c.effective_workspaces_dir(), std::filesystem::path("/u/.kestovan/workspaces"));
  c.workspaces_dir = "relative/ws";
  EXPECT_EQ(c.effective_workspaces_dir(), std::filesystem::path("relative/ws"));
}

}  // namespace
}  // namespace kestovan::types
