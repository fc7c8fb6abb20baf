#include "kestovan/kernel/approval.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "kernel_fixture.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/event_bus.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

namespace kestovan::kernel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using types::ApprovalDecision;
using types::ApprovalRequest;
using types::ApprovalResolution;
using types::ApprovalScope;

ApprovalRequest request(std::string agent, std::uint64_t timeout_secs = 60, std::string tool = "shell_exec") {
  ApprovalRequest r;
  r.agent_id = std::move(agent);
  r.tool_name = std::move(tool);
  r.action_summary = "run ls";
  r.timeout_secs = timeout_secs;
  return r;
}

// Waits (briefly) until `n` requests are pending.
void wait_pending(const ApprovalManager& m, std::size_t n) {
  for (int i = 0; i < 500 && m.list_pending().size() < n; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(m.list_pending().size(), n);
}

TEST(ApprovalManager, AZeroTimeOutEndsAtOnceAndIsRecorded) {
  ApprovalManager m{types::ApprovalPolicy{}};
  test::LogCapture log("kernel");
  auto req = request("agent-a", 0);
  const auto id = req.id;
  const auto r = test::run(m.request_approval_with_resolution(req, nullptr));
  EXPECT_EQ(r, (ApprovalResolution{ApprovalDecision::TimedOut, std::nullopt, std::nullopt}));
  EXPECT_TRUE(m.list_pending().empty());
  auto recent = m.list_recent(10);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].request.id, id);
  EXPECT_EQ(recent[0].decision, ApprovalDecision::TimedOut);
  EXPECT_FALSE(recent[0].decided_by);
  EXPECT_TRUE(log.has("warning Approval request timed out request_id=" + id.to_string()));

  // Resolving it now finds nothing.
  EXPECT_EQ(m.resolve_with_scope(id, ApprovalDecision::Approved, std::nullopt, std::nullopt, std::nullopt).error(),
            "No pending approval request with id " + id.to_string());
}

TEST(ApprovalManager, AResolutionFromAnotherThreadReachesTheWaitingTaskOnce) {
  ApprovalManager m{types::ApprovalPolicy{}};
  asio::thread_pool pool(2);
  auto req = request("agent-a", 60);
  const auto id = req.id;
  auto waiting = kestovan::test::spawn_future(pool, m.request_approval_with_resolution(req, nullptr));
  wait_pending(m, 1);

  auto response = m.resolve_with_scope(id, ApprovalDecision::Approved, ApprovalScope::SessionTurn, "yes", "ops");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->request_id, id);
  EXPECT_EQ(response->decided_by, "ops");
  EXPECT_EQ(response->answer, "yes");
  EXPECT_EQ(waiting.get(), (ApprovalResolution{ApprovalDecision::Approved, ApprovalScope::SessionTurn, "yes"}));

  auto again = m.resolve_with_scope(id, ApprovalDecision::Denied, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(again.error(), "No pending approval request with id " + id.to_string());
  auto recent = m.list_recent(10);
  ASSERT_EQ(recent.size(), 1u);  // one record per request
  EXPECT_EQ(recent[0].decision, ApprovalDecision::Approved);
  EXPECT_EQ(recent[0].decided_by, "ops");
  pool.join();
}

TEST(ApprovalManager, FivePendingPerAgentHoldsUnderConcurrentRequests) {
  ApprovalManager m{types::ApprovalPolicy{}};
  asio::thread_pool pool(4);
  test::LogCapture log("kernel");
  std::vector<std::future<ApprovalDecision>> results;
  for (int i = 0; i < 12; ++i)
    results.push_back(kestovan::test::spawn_future(pool, m.request_approval(request("agent-a", 120), nullptr)));
  wait_pending(m, 5);
  // Every request has reached the manager once the other seven are turned away.
  EXPECT_TRUE(testing::eventually(
      [&] { return log.count("warning Approval request rejected: too many pending agent_id=agent-a") >= 7; }));
  EXPECT_EQ(m.list_pending().size(), 5u);

  auto other = kestovan::test::spawn_future(pool, m.request_approval(request("agent-b", 120), nullptr));
  wait_pending(m, 6);
  EXPECT_EQ(log.count("warning Approval request rejected: too many pending agent_id=agent-a"), 7u);

  for (const auto& p : m.list_pending())
    ASSERT_TRUE(m.resolve_with_scope(p.id, ApprovalDecision::Approved, std::nullopt, std::nullopt, std::nullopt));
  int approved = 0, denied = 0;
  for (auto& r : results) (r.get() == ApprovalDecision::Approved ? approved : denied)++;
  EXPECT_EQ(approved, 5);
  EXPECT_EQ(denied, 7);
  EXPECT_EQ(other.get(), ApprovalDecision::Approved);
  EXPECT_EQ(m.list_recent(100).size(), 6u);  // refused requests are not recorded
  pool.join();
}

TEST(ApprovalManager, TheRecentListKeepsTheHundredNewest) {
  ApprovalManager m{types::ApprovalPolicy{}};
  for (int i = 0; i < 150; ++i)
    m.push_recent(request("a", 1, "tool" + std::to_string(i)), ApprovalDecision::Denied, std::nullopt,
                  base::Timestamp::now());
  auto recent = m.list_recent(500);
  ASSERT_EQ(recent.size(), 100u);
  EXPECT_EQ(recent.front().request.tool_name, "tool149");
  EXPECT_EQ(recent.back().request.tool_name, "tool50");
  EXPECT_EQ(m.list_recent(3).size(), 3u);
}

TEST(ApprovalManager, TheAnnouncementCarriesACutSummaryOnACharacterBoundary) {
  ApprovalManager m{types::ApprovalPolicy{}};
  EventBus bus;
  auto rx = bus.subscribe_all();
  auto req = request("not-a-uuid", 0);
  req.action_summary = std::string(335, 'a');
  for (int i = 0; i < 300; ++i) req.action_summary += "\u00e9";  // two bytes each: byte 400 is inside one
  req.action_summary += std::string(65, 'z');
  ASSERT_EQ(req.action_summary.size(), 1000u);
  test::run(m.request_approval_with_resolution(req, &bus));

  auto event = rx.try_recv();
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->target.get_if<types::EventTarget::Broadcast>());
  const auto* system = event->payload.get_if<types::SystemEvent>();
  ASSERT_TRUE(system);
  const auto* pending = system->get_if<types::SystemEvent::ApprovalPending>();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->request_id, req.id);
  EXPECT_EQ(pending->tool_name, "shell_exec");
  EXPECT_EQ(pending->action_summary.size(), 399u);  // 400 would split a character
  EXPECT_TRUE(base::utf8::is_valid(pending->action_summary));
  EXPECT_FALSE(pending->agent_id.uuid().is_nil());  // a random source for a non-UUID agent id
  EXPECT_EQ(event->source, pending->agent_id);
  EXPECT_EQ(m.list_recent(1).at(0).request.action_summary.size(), 1000u);  // the request keeps it whole

  const auto agent = types::AgentId::generate();
  test::run(m.request_approval(request(agent.to_string(), 0), &bus));
  EXPECT_EQ(rx.try_recv()->source, agent);
}

TEST(ApprovalManager, ListedToolsNeedApprovalEvenWhenExempt) {
  ApprovalManager defaults{types::ApprovalPolicy{}};
  EXPECT_TRUE(defaults.requires_approval("shell_exec"));
  EXPECT_FALSE(defaults.requires_approval("file_write"));
  EXPECT_FALSE(defaults.requires_approval("Shell_exec"));

  types::ApprovalPolicy strict;
  strict.require_approval = {"shell_exec", "file_write"};
  defaults.update_policy(strict);
  EXPECT_TRUE(defaults.requires_approval("file_write"));  // exempt by default, listed by the operator
  EXPECT_FALSE(defaults.requires_approval("web_fetch"));
  EXPECT_EQ(defaults.policy(), strict);
}

TEST(ApprovalManager, RiskFollowsTheExactToolName) {
  using types::RiskLevel;
  const std::pair<const char*, RiskLevel> cases[] = {
      {"shell_exec", RiskLevel::Critical},     {"SHELL_EXEC", RiskLevel::Low},         {"file_write", RiskLevel::High},
      {"file_delete", RiskLevel::High},        {"spreadsheet_build", RiskLevel::High}, {"web_fetch", RiskLevel::Medium},
      {"browser_navigate", RiskLevel::Medium}, {"file_read", RiskLevel::Low}};
  for (const auto& [tool, level] : cases) EXPECT_EQ(ApprovalManager::classify_risk(tool), level) << tool;
}

}  // namespace
}  // namespace kestovan::kernel
