#include "kestovan/channels/bridge/rate_limiter.hpp"

#include <gtest/gtest.h>

namespace kestovan::channels {
namespace {

using namespace std::chrono_literals;

TEST(ChannelRateLimiter, SlidingMinutePerChannelAndSender) {
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  ChannelRateLimiter limiter([&] { return now; });
  const std::string refusal = "Rate limit exceeded (3 messages/minute). Please wait.";

  EXPECT_TRUE(limiter.check("telegram", "42", 0));
  EXPECT_EQ(limiter.tracked_keys(), 0u);  // no limit touches nothing

  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(limiter.check("telegram", "42", 3)) << i;
    now += 10s;
  }
  // Refusals are not recorded, so five of them change nothing.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(limiter.check("telegram", "42", 3).error(), refusal);
  // Separate budgets for another channel or sender.
  EXPECT_TRUE(limiter.check("slack", "42", 3));
  EXPECT_TRUE(limiter.check("telegram", "43", 3));

  // The first instant is now 30 s old; at exactly 60 s it no longer counts.
  now += 29s;
  EXPECT_FALSE(limiter.check("telegram", "42", 3));
  now += 1s;
  EXPECT_TRUE(limiter.check("telegram", "42", 3));
  // A lower limit counts what is already there (instants at 10 s, 20 s and 60 s past the start).
  EXPECT_EQ(limiter.check("telegram", "42", 2).error(), "Rate limit exceeded (2 messages/minute). Please wait.");
  now += 10s;  // the instant at 10 s is now 60 s old; two remain
  EXPECT_FALSE(limiter.check("telegram", "42", 2));
  now += 10s;
  EXPECT_TRUE(limiter.check("telegram", "42", 2));

  // Copies share the table.
  ChannelRateLimiter copy = limiter;
  EXPECT_FALSE(copy.check("telegram", "42", 2));
}

TEST(ChannelRateLimiter, InstantsLaterThanNowStillCount) {
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  ChannelRateLimiter limiter([&] { return now; });
  EXPECT_TRUE(limiter.check("c", "u", 1));
  now -= 5s;
  EXPECT_FALSE(limiter.check("c", "u", 1));
}

}  // namespace
}  // namespace kestovan::channels
