#include "kestovan/channels/bridge/manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bridge/fakes.hpp"
#include "kestovan/channels/router/router.hpp"
#include "support/log_capture.hpp"

namespace kestovan::channels {
namespace {

namespace asio = boost::asio;
using fake::Journal;
using fake::RecordingAdapter;
using fake::ScriptedHandle;
using fake::text_message;

// Runs everything on one thread, step by step: `settle` runs whatever is ready until
// nothing is, so a test sees exactly the state the bridge has reached.
struct ManagerFixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<ScriptedHandle> handle = std::make_shared<ScriptedHandle>(journal);
  std::shared_ptr<AgentRouter> router = std::make_shared<AgentRouter>();
  base::WatchSender<int> gate = base::watch_channel(0).first;
  BridgeManager manager{handle, router};

  void SetUp() override {
    handle->add_agent("assistant");
    handle->gate = gate.subscribe();
  }
  void settle() {
    io.restart();  // a context that ran out of work stays stopped otherwise
    while (io.poll() > 0) {
    }
  }
  ChannelResult<> start(std::shared_ptr<ChannelAdapter> adapter) {
    std::optional<ChannelResult<>> result;
    asio::co_spawn(io, manager.start_adapter(std::move(adapter)), [&](std::exception_ptr, ChannelResult<> r) {
      result = std::move(r);
    });
    settle();
    return result.value();
  }
  std::vector<std::string> agent_calls() const { return journal->with_prefix("send_message"); }
};

TEST_F(ManagerFixture, ThirtyTwoDispatchesAtOnceTheRestInArrivalOrder) {
  auto adapter = std::make_shared<RecordingAdapter>(journal);
  ASSERT_TRUE(start(adapter));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(adapter->inbound.try_send(text_message("m" + std::to_string(i))));
  settle();
  EXPECT_EQ(agent_calls().size(), 32u);

  gate.send(1);  // the first agent call returns
  settle();
  ASSERT_EQ(agent_calls().size(), 33u);
  EXPECT_EQ(agent_calls().back(), "send_message assistant: m32");

  gate.send(40);
  settle();
  const auto calls = agent_calls();
  ASSERT_EQ(calls.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(calls[static_cast<std::size_t>(i)], "send_message assistant: m" + std::to_string(i));
  EXPECT_EQ(journal->count("send u1: assistant says"), 40u);
}

TEST_F(ManagerFixture, StopReturnsWhileADispatchStillReplies) {
  auto adapter = std::make_shared<RecordingAdapter>(journal);
  ASSERT_TRUE(start(adapter));
  ASSERT_TRUE(adapter->inbound.try_send(text_message("hello")));
  settle();
  ASSERT_EQ(agent_calls().size(), 1u);

  bool stopped = false;
  kestovan::test::LogCapture logs("channels");
  asio::co_spawn(io, manager.stop(), [&](std::exception_ptr) { stopped = true; });
  settle();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(manager.running_loops(), 0u);
  EXPECT_EQ(journal->count("send u1"), 0u);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"info Shutting down channel adapter fake"}));

  gate.send(1);
  settle();
  EXPECT_EQ(journal->count("send u1: assistant says hello"), 1u);
  EXPECT_EQ(journal->count("stop"), 0u);  // adapters are not stopped by the manager

  stopped = false;
  asio::co_spawn(io, manager.stop(), [&](std::exception_ptr) { stopped = true; });
  settle();
  EXPECT_TRUE(stopped);  // a second stop has nothing to wait for
}

TEST_F(ManagerFixture, AFailedStartTakesNoPartAndAnEndedStreamEndsItsLoop) {
  auto first = std::make_shared<RecordingAdapter>(journal, "first");
  auto broken = std::make_shared<RecordingAdapter>(journal, "broken");
  broken->start_error = "Telegram API unreachable";
  auto last = std::make_shared<RecordingAdapter>(journal, "last");
  EXPECT_TRUE(start(first));
  EXPECT_EQ(start(broken).error(), "Telegram API unreachable");
  EXPECT_TRUE(start(last));
  EXPECT_EQ(manager.running_loops(), 2u);

  kestovan::test::LogCapture logs("channels");
  first->inbound.reset();
  settle();
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"info Channel adapter first stream ended"}));

  // The other adapter still delivers.
  gate.send(1);
  ASSERT_TRUE(last->inbound.try_send(text_message("still here")));
  settle();
  EXPECT_EQ(journal->count("send u1: assistant says still here"), 1u);

  bool stopped = false;
  asio::co_spawn(io, manager.stop(), [&](std::exception_ptr) { stopped = true; });
  settle();
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace kestovan::channels
