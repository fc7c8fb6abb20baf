#include "ws/ws_limits.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace kestovan::api::ws {
namespace {

using namespace std::chrono_literals;
using Clock = WsLimits::Clock;

struct FakeClock {
  Clock::time_point now = Clock::time_point(1000h);
  WsLimits::Now fn() {
    return [this] { return now; };
  }
};

TEST(WsLimits, SizeRuleCountsBytesAndRefusedFramesDoNotFillTheWindow) {
  FakeClock clock;
  WsLimits limits(clock.fn());
  EXPECT_EQ(limits.on_text(65536), WsLimits::Verdict::Accept);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(limits.on_text(65537), WsLimits::Verdict::TooLarge);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(limits.on_text(1), WsLimits::Verdict::Accept);
  EXPECT_EQ(limits.on_text(1), WsLimits::Verdict::RateLimited);
  EXPECT_EQ(WsLimits::error_text(WsLimits::Verdict::TooLarge), "Message too large (max 64KB)");
  EXPECT_EQ(WsLimits::error_text(WsLimits::Verdict::RateLimited), "Rate limit exceeded. Max 10 messages per minute.");
}

TEST(WsLimits, RateWindowSlidesOverSixtySeconds) {
  FakeClock clock;
  WsLimits limits(clock.fn());
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(limits.on_text(1), WsLimits::Verdict::Accept);
    clock.now += 1s;
  }
  EXPECT_EQ(limits.on_text(1), WsLimits::Verdict::RateLimited);
  clock.now += 49s;  // the first frame is 59 s old
  EXPECT_EQ(limits.on_text(1), WsLimits::Verdict::RateLimited);
  clock.now += 1s;  // now 60 s old: it leaves the window
  EXPECT_EQ(limits.on_text(1), WsLimits::Verdict::Accept);
  EXPECT_EQ(limits.on_text(1), WsLimits::Verdict::RateLimited);
}

TEST(WsLimits, IdleTimeRestartsOnTextAndPingOnly) {
  FakeClock clock;
  WsLimits limits(clock.fn());
  EXPECT_EQ(limits.idle_remaining(), std::chrono::duration_cast<Clock::duration>(1800s));
  clock.now += 1000s;
  limits.on_ping();
  clock.now += 1799s;
  EXPECT_EQ(limits.idle_remaining(), std::chrono::duration_cast<Clock::duration>(1s));
  (void)limits.on_text(70000);  // a refused frame still counts as activity
  clock.now += 1800s;
  EXPECT_EQ(limits.idle_remaining(), Clock::duration::zero());
  clock.now += 1h;
  EXPECT_EQ(limits.idle_remaining(), Clock::duration::zero());
}

TEST(WsUpgradeKey, HeaderAndFirstTokenPiece) {
  const std::string key = "s3cret";
  // (authorization header or "", target, allowed)
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"Bearer s3cret", "/ws", true},
      {"bearer s3cret", "/ws", false},
      {"Bearer  s3cret", "/ws", false},
      {"Bearer s3cret ", "/ws", false},
      {"Bearer wrong", "/ws?token=s3cret", true},
      {"", "/ws?a=1&token=s3cret", true},
      {"", "/ws?token=wrong&token=s3cret", false},
      {"", "/ws?token=s3cre%74", false},
      {"", "/ws?tokens=s3cret", false},
      {"", "/ws", false},
  };
  for (const auto& [auth, target, want] : cases) {
    Headers h;
    if (!auth.empty()) h.add("authorization", auth);
    EXPECT_EQ(ws_upgrade_api_key_allowed(key, h, target), want) << auth << " " << target;
  }
  Headers none;
  EXPECT_TRUE(ws_upgrade_api_key_allowed("", none, "/ws"));
  EXPECT_TRUE(ws_upgrade_api_key_allowed("a%20b", none, "/ws?token=a%20b"));
}

TEST(WsSlots, FivePerAddressAndReleasedWhenDropped) {
  auto table = std::make_shared<WsSlotTable>();
  auto v4 = boost::asio::ip::make_address("127.0.0.1");
  auto v6 = boost::asio::ip::make_address("::1");
  std::vector<std::unique_ptr<WsConnectionGuard>> held;
  for (int i = 0; i < 5; ++i) held.push_back(table->try_acquire(v4));
  for (const auto& g : held) EXPECT_NE(g, nullptr);
  EXPECT_EQ(table->try_acquire(v4), nullptr);
  EXPECT_NE(table->try_acquire(v6), nullptr);  // released at once
  held.pop_back();
  EXPECT_EQ(table->count(v4), 4u);
  auto again = table->try_acquire(v4);
  EXPECT_NE(again, nullptr);
  held.clear();
  again.reset();
  EXPECT_EQ(table->count(v4), 0u);
  EXPECT_EQ(table->count(v6), 0u);
}

TEST(WsInbound, MessagesKeepOnlyWhatTheLimitAndTheSharedBudgetAllow) {
  using Kind = InboundMessage::Kind;
  PartialFrameBudget budget(100);
  {
    InboundAssembler a(budget, 64);
    a.begin(true);
    a.add("hello ");
    a.add("there");
    EXPECT_EQ(a.held(), 11u);
    EXPECT_EQ(budget.in_use(), 11u);
    auto m = a.finish();
    EXPECT_EQ(m.kind, Kind::Text);
    EXPECT_EQ(m.text, "hello there");
    EXPECT_EQ(m.size, 11u);
    EXPECT_EQ(budget.in_use(), 0u);

    // Past the text limit the message is only counted, and what it held goes back.
    a.begin(true);
    a.add(std::string(60, 'x'));
    a.add(std::string(10, 'y'));
    EXPECT_EQ(a.held(), 0u);
    EXPECT_EQ(budget.in_use(), 0u);
    a.add(std::string(1000, 'z'));
    m = a.finish();
    EXPECT_EQ(m.kind, Kind::TooLarge);
    EXPECT_TRUE(m.text.empty());
    EXPECT_EQ(m.size, 1070u);

    // Binary messages are never kept.
    a.begin(false);
    a.add(std::string(50, 'b'));
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_EQ(a.finish().kind, Kind::Binary);
  }
  // Two sockets share the budget: the second message finds no room and is refused whole,
  // the first one goes on; a socket that goes mid-message gives its share back.
  auto first = std::make_unique<InboundAssembler>(budget, 64);
  InboundAssembler second(budget, 64);
  first->begin(true);
  first->add(std::string(40, 'a'));
  first->add(std::string(20, 'a'));
  second.begin(true);
  second.add(std::string(30, 'b'));
  EXPECT_EQ(budget.in_use(), 90u);
  second.add(std::string(20, 'b'));
  EXPECT_EQ(budget.in_use(), 60u);
  auto refused = second.finish();
  EXPECT_EQ(refused.kind, InboundMessage::Kind::Busy);
  EXPECT_EQ(refused.size, 50u);
  first.reset();
  EXPECT_EQ(budget.in_use(), 0u);
  second.begin(true);
  second.add(std::string(64, 'c'));
  EXPECT_EQ(second.finish().kind, InboundMessage::Kind::Text);
}

}  // namespace
}  // namespace kestovan::api::ws
