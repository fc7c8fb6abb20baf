// The per-IP GCRA budget with an injected clock, the cost table, the bounded key table
// and the 429 reply through the whole router.

#include "rate_limiter/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api_fixture.hpp"
#include "support/log_capture.hpp"

namespace kestovan::api {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::shared_ptr<std::atomic<std::uint64_t>> ns = std::make_shared<std::atomic<std::uint64_t>>(1'000'000'000);
  RateLimiter::Clock fn() const {
    return [ns = ns] { return ns->load(); };
  }
  void advance(std::chrono::nanoseconds d) { ns->fetch_add(static_cast<std::uint64_t>(d.count())); }
};

TEST(OperationCost, TheFirstMatchingRowGivesTheCost) {
  const std::vector<std::tuple<std::string, std::string, std::uint32_t>> cases = {
      {"GET", "/api/health", 1},
      {"HEAD", "/api/health", 1},
      {"get", "/api/health", 1},
      {"DELETE", "/api/health", 1},
      {"GET", "/api/status", 1},
      {"HEAD", "/api/status", 5},
      {"GET", "/api/tools", 1},
      {"GET", "/api/agents", 2},
      {"GET", "/api/logs/daemon/stream", 2},
      {"GET", "/api/agents/x/llm-tools", 2},
      {"GET", "/llm-tools", 2},
      {"GET", "/api/usage", 3},
      {"GET", "/api/usage/summary", 5},
      {"GET", "/api/version/github-latest", 8},
      {"GET", "/api/marketplace/search", 10},
      {"GET", "/api/marketplaceX", 10},
      {"GET", "/api/commands", 5},
      {"POST", "/api/agents", 50},
      {"POST", "/api/agents/x/message", 30},
      {"POST", "/api/agents/x/message/stream", 30},
      {"POST", "/api/agents/x/message/run", 30},
      {"POST", "/api/workflows/x/run", 100},
      {"POST", "/api/kestovan-home/run-plix", 100},
      {"POST", "/api/runtime-anything", 100},
      {"POST", "/api/migrate", 100},
      {"POST", "/api/migrate/scan", 5},
      {"POST", "/api/skills/install", 50},
      {"POST", "/api/skills/uninstall", 10},
      {"POST", "/api/learning/skill-draft", 20},
      {"POST", "/api/plix/library/register-curated", 40},
      {"POST", "/api/shutdown", 5},
      {"PUT", "/api/agents/x/update", 10},
      {"PUT", "/api/agents/x/mode", 5},
      {"PATCH", "/api/agents/x", 5},
      {"DELETE", "/api/agents/x", 5},
      {"post", "/api/agents", 5},
  };
  for (const auto& [method, path, cost] : cases) EXPECT_EQ(operation_cost(method, path), cost) << method << " " << path;
}

TEST(Gcra, ABurstOfFiveHundredThenRefusalsThenTheBudgetRefills) {
  FakeClock clock;
  RateLimiter limiter({}, clock.fn());
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(limiter.check("10.0.0.1", 1)) << i;
  EXPECT_FALSE(limiter.check("10.0.0.1", 1));
  EXPECT_TRUE(limiter.check("10.0.0.2", 1));  // another address has its own budget
  clock.advance(120ms);
  EXPECT_TRUE(limiter.check("10.0.0.1", 1));
  EXPECT_FALSE(limiter.check("10.0.0.1", 1));
  clock.advance(60s);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(limiter.check("10.0.0.1", 1)) << i;
  EXPECT_FALSE(limiter.check("10.0.0.1", 1));
}

TEST(Gcra, ExpensiveRequestsNeedTheirWholeCostInTheBudget) {
  FakeClock clock;
  RateLimiter limiter({}, clock.fn());
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(limiter.check("c", 30));
  EXPECT_FALSE(limiter.check("c", 30));  // 20 left, 30 needed
  EXPECT_TRUE(limiter.check("c", 20));   // a refusal took nothing
  clock.advance(1190ms);
  EXPECT_FALSE(limiter.check("c", 10));
  clock.advance(10ms);
  EXPECT_TRUE(limiter.check("c", 10));
  EXPECT_FALSE(limiter.check("fresh", 501));  // more than the whole budget
  EXPECT_TRUE(limiter.check("fresh", 500));
}

TEST(Gcra, ConcurrentRequestsOfOneClientAreEachChargedOnce) {
  FakeClock clock;
  RateLimiter limiter({}, clock.fn());
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (limiter.check("one", 1)) ++admitted;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 500);
}

TEST(Gcra, KeysWhoseBudgetIsFullAgainAreDropped) {
  FakeClock clock;
  RateLimiter limiter({}, clock.fn());
  for (int i = 0; i < 5000; ++i) limiter.check("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), 1);
  EXPECT_EQ(limiter.tracked_keys(), 5000u);
  clock.advance(1s);  // every budget is full again
  for (int i = 0; i < 300; ++i) limiter.check("10.2.0." + std::to_string(i), 1);
  EXPECT_LT(limiter.tracked_keys(), 600u);
  // A client that is still paying back its burst keeps its state.
  for (int i = 0; i < 500; ++i) limiter.check("busy", 1);
  clock.advance(1s);
  for (int i = 0; i < 600; ++i) limiter.check("10.3." + std::to_string(i / 256) + "." + std::to_string(i % 256), 1);
  EXPECT_FALSE(limiter.check("busy", 100));
}

class RateLimitRoute : public test::ApiTest {};

TEST_F(RateLimitRoute, RefusalsAre429WithRetryAfterAndTheLayersAroundThem) {
  FakeClock clock;
  RouterOptions options;
  options.rate_limit.burst = 7;  // 1 + 5 + 1, then nothing left
  options.clock_ns = clock.fn();
  set_api_key("k");
  start(std::move(options));
  kestovan::test::LogCapture log("api");
  test::HttpClient c("127.0.0.1", port());
  EXPECT_EQ(c.get("/api/health").status, 200u);
  EXPECT_EQ(c.get("/api/commands").status, 401u);  // unauthenticated requests are charged too
  EXPECT_EQ(c.get("/api/health").status, 200u);
  auto r = c.get("/api/health?token=secret");
  ASSERT_EQ(r.status, 429u);
  EXPECT_EQ(r.header("retry-after"), "60");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("x-frame-options"), "DENY");
  auto body = r.json();
  EXPECT_EQ(body["error"], "Rate limit exceeded");
  EXPECT_EQ(body["detail"], "Token budget exhausted for this IP (cost 1 for GET /api/health). Retry after ~60s.");
  EXPECT_EQ(body["hint"], "Reduce request frequency or spread heavy operations (spawn, chat, workflows) over time.");
  EXPECT_EQ(body["path"], "/api/health");
  EXPECT_EQ(body["request_id"], r.header("x-request-id").value_or("?"));
  EXPECT_TRUE(log.has("warning GCRA rate limit exceeded ip=127.0.0.1 cost=1 path=/api/health"));
  EXPECT_TRUE(log.has("info API request request_id=" + body["request_id"].get<std::string>() +
                      " method=GET path=/api/health status=429"));
  EXPECT_EQ(log.text().find("secret"), std::string::npos);
  EXPECT_EQ(c.send({"OPTIONS", "/api/health", {}, {}}).status, 200u);  // preflights are not charged
  clock.advance(120ms);
  EXPECT_EQ(c.get("/api/health").status, 200u);
}

TEST(RateLimitKey, TheClientAddressWithoutPortAndLoopbackWithoutOne) {
  Request r;
  EXPECT_EQ(rate_limit_key(r), "127.0.0.1");
  r.peer = SocketAddress{boost::asio::ip::make_address("::1"), 5};
  EXPECT_EQ(rate_limit_key(r), "::1");
  for (const char* v4 : {"10.0.0.7", "0.0.0.0", "255.255.255.255", "192.168.10.100"}) {
    r.peer = SocketAddress{boost::asio::ip::make_address(v4), 6};
    EXPECT_EQ(rate_limit_key(r), v4);
  }
  r.peer = SocketAddress{boost::asio::ip::make_address("::ffff:10.0.0.7"), 7};
  EXPECT_EQ(rate_limit_key(r), "::ffff:10.0.0.7");
}

}  // namespace
}  // namespace kestovan::api
