// Turns one agent starts in another through the kernel handle, against the fake provider.

#include <gtest/gtest.h>

#include "kestovan/kernel/kernel_services.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "kestovan/runtime/peer_handle.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "turn_fixture.hpp"

namespace kestovan::kernel {
namespace {

namespace asio = boost::asio;
using testing::TurnTest;

TEST_F(TurnTest, SendToAgentRunsTheTargetsWholeTurnAndAnswersItsReply) {
  ASSERT_TRUE(boot_fake());
  spawn("caller");
  const auto b = spawn("helper");
  auto h = kernel->kernel_handle();
  provider.push(test::FakeReply::text("helper says hi"));
  auto reply = kestovan::test::run_on(rt.executor(), h->send_to_agent("helper", "hello there"));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, "helper says hi");
  ASSERT_EQ(provider.model_calls().size(), 1u);
  EXPECT_NE(provider.body(0).dump().find("hello there"), std::string::npos);
  const auto session = stored_session(b);
  EXPECT_GE(session.messages.size(), 2u);

  // An id that names no agent passes resolution and fails in the turn entry.
  const auto ghost = types::AgentId::generate().to_string();
  auto failed = kestovan::test::run_on(rt.executor(), h->send_to_agent(ghost, "x"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Send failed: Agent not found: " + ghost);

  // A peer's message runs the same turn; its error carries no prefix.
  auto peer = kernel->peer_handle();
  provider.push(test::FakeReply::text("to the peer"));
  test::LogCapture log("kernel");
  auto answered =
      kestovan::test::run_on(rt.executor(), peer->handle_agent_message("helper", "from afar", "node-7"));
  EXPECT_EQ(answered.value(), "to the peer");
  // The peer is the turn's sender, in the prompt and in the log.
  ASSERT_EQ(provider.model_calls().size(), 2u);
  EXPECT_NE(provider.body(1).dump().find("Message from: node-7 (node-7)"), std::string::npos);
  EXPECT_TRUE(log.has("info Peer message for local agent agent=" + b.to_string() + " sender=node-7")) << log.text();
  EXPECT_EQ(
      kestovan::test::run_on(rt.executor(), peer->handle_agent_message(ghost, "x", "node-7")).error(),
      "Agent not found: " + ghost);
  EXPECT_EQ(peer->local_agents().size(), kernel->registry().list().size());
}

// Fires one turn of the target for every custom event.
struct OneShotTriggers : TriggerEngine {
  types::AgentId target;
  std::vector<TriggerDispatch> evaluate(const types::Event& event, std::optional<std::uint64_t>) override {
    if (event.payload.kind() != types::EventPayload::Kind::Custom) return {};
    return {TriggerDispatch{target, "wake up", std::nullopt}};
  }
};

TEST_F(TurnTest, TriggerTurnsStartOnlyAfterTheEventIsPublished) {
  ASSERT_TRUE(boot_fake());
  const auto watcher = spawn("watcher");
  auto triggers = std::make_shared<OneShotTriggers>();
  triggers->target = watcher;
  kernel->services().triggers = triggers;
  auto h = kernel->kernel_handle();
  provider.push(test::FakeReply::text("woken"));
  auto published =
      kestovan::test::run_on(rt.executor(), h->publish_event("deploy", nlohmann::json{{"v", 2}}));
  ASSERT_TRUE(published.has_value());
  const auto last = kestovan::test::run_on(rt.executor(), kernel->event_bus()->history(1)).front();
  const auto& bytes = std::get<base::Bytes>(last.payload.value);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), R"({"data":{"v":2},"type":"deploy"})");
  ASSERT_TRUE(testing::eventually([&] { return provider.model_calls().size() == 1; }));
  EXPECT_NE(provider.body(0).dump().find("wake up"), std::string::npos);
  ASSERT_TRUE(testing::eventually([&] { return stored_session(watcher).messages.size() >= 2; }));
  // The woken turn's bookkeeping ends with its audit entry; the kernel may go after that.
  ASSERT_TRUE(testing::eventually([&] { return !audit().empty() && kernel->turn_state().inflight(watcher) == 0; }));
}

}  // namespace
}  // namespace kestovan::kernel
