#include "kestovan/kernel/orchestration_trace.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/values.hpp"

namespace kestovan::kernel {
namespace {

using types::AgentId;
using types::OrchestrationTraceEvent;
using types::TraceEventType;

OrchestrationTraceEvent event(std::string trace, AgentId orchestrator, AgentId agent, TraceEventType type,
                              std::int64_t at = 0) {
  OrchestrationTraceEvent e;
  e.trace_id = std::move(trace);
  e.orchestrator_id = orchestrator;
  e.agent_id = agent;
  e.event_type = std::move(type);
  e.timestamp = base::Timestamp::from_unix_seconds(1'700'000'000 + at);
  return e;
}

TraceEventType delegated(AgentId to) { return TraceEventType::AgentDelegated{to, "task"}; }
TraceEventType completed(std::uint64_t in, std::uint64_t out, double cost, std::uint64_t ms) {
  return TraceEventType::AgentCompleted{0, in, out, ms, cost};
}

TEST(TraceBuffer, TheRingForgetsTheOldestPastItsCapacity) {
  OrchestrationTraceBuffer buffer;
  const AgentId o = AgentId::generate();
  for (int i = 0; i <= 4096; ++i) buffer.push(event("t" + std::to_string(i), o, o, completed(0, 0, 0, 0)));
  const auto all = buffer.events_snapshot();
  ASSERT_EQ(all.size(), 4096u);
  EXPECT_EQ(all.front().trace_id, "t1");
  EXPECT_EQ(all.back().trace_id, "t4096");
  EXPECT_FALSE(buffer.trace_tree("t0"));
  EXPECT_FALSE(buffer.trace_cost("t0"));
}

TEST(TraceBuffer, SummariesAreNewestFirstAndAtLeastOne) {
  OrchestrationTraceBuffer buffer;
  const AgentId o1 = AgentId::generate(), o2 = AgentId::generate();
  buffer.push(event("old", o1, o1, delegated(o2), 10));
  buffer.push(event("new", o2, o2, delegated(o1), 20));
  buffer.push(event("old", o2, o1, completed(1, 1, 0, 0), 30));  // later event of "old"
  buffer.push(event("new", o2, o2, completed(1, 1, 0, 0), 25));
  const auto s = buffer.list_summaries(10);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].trace_id, "old");
  EXPECT_EQ(s[0].orchestrator_id, o1);  // from the trace's first event
  EXPECT_EQ(s[0].event_count, 2u);
  EXPECT_EQ(s[0].last_event_at.unix_seconds(), 1'700'000'030);
  EXPECT_EQ(buffer.list_summaries(0).size(), 1u);
}

TEST(TraceBuffer, CostsAreSummedPerAgentInIdOrder) {
  OrchestrationTraceBuffer buffer;
  const AgentId o = AgentId::generate(), a = AgentId::generate(), b = AgentId::generate();
  buffer.push(event("t", o, a, completed(10, 20, 0.5, 100)));
  buffer.push(event("t", o, a, completed(1, 2, 0.25, 10)));
  buffer.push(event("t", o, b, completed(5, 5, 1.0, 1)));
  buffer.push(event("t", o, o, TraceEventType::OrchestrationComplete{999, 9.0, 999, {}}));  // not counted
  buffer.push(event("other", o, a, completed(1000, 1000, 100, 1000)));
  const auto cost = buffer.trace_cost("t").value();
  EXPECT_EQ(cost.trace_id, "t");
  ASSERT_EQ(cost.by_agent.size(), 2u);
  EXPECT_LT(cost.by_agent[0].agent_id.to_string(), cost.by_agent[1].agent_id.to_string());
  const auto& line_a = cost.by_agent[0].agent_id == a ? cost.by_agent[0] : cost.by_agent[1];
  EXPECT_EQ(line_a.tokens_in, 11u);
  EXPECT_EQ(line_a.tokens_out, 22u);
  EXPECT_DOUBLE_EQ(line_a.cost_usd, 0.75);
  EXPECT_EQ(line_a.duration_ms, 110u);
  EXPECT_EQ(cost.total_tokens, 43u);
  EXPECT_DOUBLE_EQ(cost.total_cost_usd, 1.75);
  EXPECT_EQ(cost.total_duration_ms, 111u);

  buffer.push(event("quiet", o, o, delegated(a)));
  const auto quiet = buffer.trace_cost("quiet").value();
  EXPECT_TRUE(quiet.by_agent.empty());
  EXPECT_EQ(quiet.total_tokens, 0u);
}

// The tree as text, e.g. "root(a(b))", with `name` mapping ids to letters.
std::string shape(const types::OrchestrationTraceTreeNode& n, const std::function<std::string(const AgentId&)>& name) {
  std::string out = name(n.agent_id);
  if (n.children.empty()) return out;
  out += "(";
  for (std::size_t i = 0; i < n.children.size(); ++i) {
    if (i) out += ",";
    EXPECT_EQ(n.children[i].parent_agent_id, n.agent_id);
    out += shape(n.children[i], name);
  }
  return out + ")";
}

TEST(TraceBuffer, TheDelegationTreeEndsOnACycle) {
  OrchestrationTraceBuffer buffer;
  const AgentId root = AgentId::generate(), a = AgentId::generate(), b = AgentId::generate(),
                stray = AgentId::generate();
  auto name = [&](const AgentId& id) -> std::string {
    if (id == root) return "root";
    if (id == a) return "a";
    if (id == b) return "b";
    return "?";
  };
  buffer.push(event("t", root, root, delegated(a)));
  buffer.push(event("t", root, a, delegated(b)));
  buffer.push(event("t", root, stray, delegated(b)));  // not reachable from the root
  auto tree = buffer.trace_tree("t").value();
  EXPECT_FALSE(tree.parent_agent_id);
  EXPECT_EQ(shape(tree, name), "root(a(b))");

  buffer.push(event("t", root, b, delegated(root)));  // back to an ancestor
  buffer.push(event("t", root, b, delegated(a)));
  buffer.push(event("t", root, root, delegated(a)));  // a repeated delegation is listed again
  EXPECT_EQ(shape(buffer.trace_tree("t").value(), name), "root(a(b(root,a)),a(b(root,a)))");
}

}  // namespace
}  // namespace kestovan::kernel
