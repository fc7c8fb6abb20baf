#include "kestovan/kernel/event_bus.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "support/async.hpp"

namespace kestovan::kernel {
namespace {

namespace asio = boost::asio;
using types::AgentId;
using types::Event;
using types::EventTarget;
using Kind = base::BroadcastRecvError::Kind;

// An event whose payload carries a number, so tests can tell events apart.
Event numbered(int n, EventTarget target = EventTarget::System{}) {
  const std::string text = std::to_string(n);
  return Event::create(AgentId::generate(), std::move(target), base::Bytes(text.begin(), text.end()));
}

int number_of(const Event& e) {
  const auto* bytes = e.payload.get_if<base::Bytes>();
  return bytes ? std::stoi(std::string(bytes->begin(), bytes->end())) : -1;
}

void publish(EventBus& bus, Event e) { test::run(bus.publish(std::move(e))); }

TEST(EventBus, RoutesEachEventByItsTarget) {
  struct Case {
    const char* name;
    EventTarget target;
    bool global;
    bool agent_a;
    bool agent_b;
  };
  const AgentId a = AgentId::generate();
  const AgentId b = AgentId::generate();
  const AgentId lonely = AgentId::generate();  // has no channel
  const Case cases[] = {
      {"agent with a channel", EventTarget::Agent{a}, false, true, false},
      {"agent without a channel", EventTarget::Agent{lonely}, false, false, false},
      {"broadcast", EventTarget::Broadcast{}, true, true, true},
      {"pattern", EventTarget::Pattern{"agent:*"}, true, false, false},
      {"system", EventTarget::System{}, true, false, false},
  };
  EventBus bus;
  auto global = bus.subscribe_all();
  auto to_a = bus.subscribe_agent(a);
  auto to_b = bus.subscribe_agent(b);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(bus, numbered(++n, c.target));
    auto seen = [&](base::BroadcastReceiver<Event>& rx) {
      auto r = rx.try_recv();
      if (r) {
        EXPECT_EQ(number_of(*r), n);
      }
      return r.has_value();
    };
    EXPECT_EQ(seen(global), c.global);
    EXPECT_EQ(seen(to_a), c.agent_a);
    EXPECT_EQ(seen(to_b), c.agent_b);
    auto last = test::run(bus.history(1));
    ASSERT_EQ(last.size(), 1u);  // every event is in the history, delivered or not
    EXPECT_EQ(number_of(last[0]), n);
  }
}

TEST(EventBus, HistoryKeepsTheNewestThousandNewestFirst) {
  EventBus bus;
  publish(bus, numbered(0));  // nobody subscribes: still recorded
  for (int i = 1; i <= 1001; ++i) publish(bus, numbered(i));
  auto all = test::run(bus.history(1000));
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(number_of(all.front()), 1001);
  EXPECT_EQ(number_of(all.back()), 2);
  EXPECT_TRUE(test::run(bus.history(0)).empty());
  EXPECT_EQ(test::run(bus.history(5000)).size(), 1000u);

  auto late = bus.subscribe_all();  // sees nothing of the past
  EXPECT_EQ(late.try_recv().error().kind, Kind::Empty);
}

TEST(EventBus, AStalledReceiverGetsItsLagAndResumesWhilePublishersNeverWait) {
  EventBus bus;
  auto stalled = bus.subscribe_all();
  constexpr int kTasks = 4;
  constexpr int kEach = 1500;
  {
    asio::thread_pool pool(4);
    std::vector<std::future<void>> done;
    for (int t = 0; t < kTasks; ++t)
      done.push_back(asio::co_spawn(
          pool,
          [&bus, t]() -> asio::awaitable<void> {
            for (int i = 0; i < kEach; ++i) co_await bus.publish(numbered(t * kEach + i));
          },
          asio::use_future));
    for (auto& d : done) d.get();  // all publishers finished while nobody read
    pool.join();
  }

  std::uint64_t missed = 0;
  std::uint64_t received = 0;
  for (;;) {
    auto r = stalled.try_recv();
    if (r)
      ++received;
    else if (r.error().kind == Kind::Lagged)
      missed += r.error().missed;
    else
      break;
  }
  EXPECT_EQ(received, EventBus::kGlobalCapacity);
  EXPECT_EQ(missed + received, static_cast<std::uint64_t>(kTasks * kEach));

  publish(bus, numbered(-5));
  auto next = stalled.try_recv();
  ASSERT_TRUE(next);
  EXPECT_EQ(number_of(*next), -5);
}

TEST(EventBus, AWaitingSubscriberIsWokenByAPublishOnAnotherThread) {
  EventBus bus;
  auto rx = bus.subscribe_all();
  asio::thread_pool pool(2);
  auto got = asio::co_spawn(
      pool, [&rx]() -> asio::awaitable<int> { co_return number_of((co_await rx.recv()).value()); }, asio::use_future);
  // Gives the subscriber a moment to start waiting; the outcome is the same if it has not.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::thread([&bus] { publish(bus, numbered(42, EventTarget::Broadcast{})); }).join();
  EXPECT_EQ(got.get(), 42);
  pool.join();
}

TEST(EventBus, UnsubscribingAnAgentClosesItsChannelAfterTheBufferedEvents) {
  EventBus bus;
  const AgentId a = AgentId::generate();
  auto rx = bus.subscribe_agent(a);
  publish(bus, numbered(1, EventTarget::Agent{a}));
  bus.unsubscribe_agent(a);
  bus.unsubscribe_agent(AgentId::generate());  // no channel: nothing happens
  EXPECT_EQ(number_of(rx.try_recv().value()), 1);
  EXPECT_EQ(rx.try_recv().error().kind, Kind::Closed);
  publish(bus, numbered(2, EventTarget::Agent{a}));  // delivered nowhere now
  EXPECT_EQ(number_of(test::run(bus.history(1)).at(0)), 2);
}

}  // namespace
}  // namespace kestovan::kernel
