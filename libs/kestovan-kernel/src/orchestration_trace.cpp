#include "kestovan/kernel/orchestration_trace.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "ring_buffer.hpp"

namespace kestovan::kernel {

using types::AgentId;
using types::OrchestrationTraceEvent;
using types::TraceEventType;

namespace {

// A trace that delegates along many repeated paths could otherwise grow a tree far larger
// than the buffer; past this many nodes branches are not expanded further.
constexpr std::size_t kMaxTreeNodes = 65536;

std::vector<OrchestrationTraceEvent> events_of(std::vector<OrchestrationTraceEvent> all, std::string_view trace_id) {
  std::erase_if(all, [&](const OrchestrationTraceEvent& e) { return e.trace_id != trace_id; });
  return all;
}

using Edges = std::map<AgentId, std::vector<AgentId>>;

types::OrchestrationTraceTreeNode build_node(const AgentId& agent, std::optional<AgentId> parent, const Edges& edges,
                                             std::vector<AgentId>& path, std::size_t& budget) {
  types::OrchestrationTraceTreeNode node;
  node.agent_id = agent;
  node.parent_agent_id = parent;
  auto it = edges.find(agent);
  if (it == edges.end()) return node;
  path.push_back(agent);
  for (const AgentId& child : it->second) {
    if (budget == 0) break;
    --budget;
    if (std::find(path.begin(), path.end(), child) != path.end()) {
      types::OrchestrationTraceTreeNode leaf;
      leaf.agent_id = child;
      leaf.parent_agent_id = agent;
      node.children.push_back(std::move(leaf));
    } else {
      node.children.push_back(build_node(child, agent, edges, path, budget));
    }
  }
  path.pop_back();
  return node;
}

}  // namespace

OrchestrationTraceBuffer::OrchestrationTraceBuffer(std::size_t capacity)
    : ring_(std::make_unique<detail::RingBuffer<OrchestrationTraceEvent>>(capacity)) {}

OrchestrationTraceBuffer::~OrchestrationTraceBuffer() = default;

void OrchestrationTraceBuffer::push(OrchestrationTraceEvent event) {
  std::lock_guard lock(mutex_);
  ring_->push(std::move(event));
}

std::vector<OrchestrationTraceEvent> OrchestrationTraceBuffer::events_snapshot() const {
  std::lock_guard lock(mutex_);
  return ring_->oldest_first();
}

std::vector<types::OrchestrationTraceSummary> OrchestrationTraceBuffer::list_summaries(std::size_t limit) const {
  std::vector<types::OrchestrationTraceSummary> summaries;
  std::map<std::string, std::size_t, std::less<>> index;
  for (const auto& e : events_snapshot()) {
    auto [it, fresh] = index.try_emplace(e.trace_id, summaries.size());
    if (fresh) {
      types::OrchestrationTraceSummary s;
      s.trace_id = e.trace_id;
      s.orchestrator_id = e.orchestrator_id;
      s.last_event_at = e.timestamp;
      summaries.push_back(std::move(s));
    }
    auto& s = summaries[it->second];
    ++s.event_count;
    s.last_event_at = std::max(s.last_event_at, e.timestamp);
  }
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const auto& a, const auto& b) { return a.last_event_at > b.last_event_at; });
  summaries.resize(std::min(summaries.size(), std::max<std::size_t>(limit, 1)));
  return summaries;
}

std::optional<types::OrchestrationTraceTreeNode> OrchestrationTraceBuffer::trace_tree(std::string_view trace_id) const {
  const auto events = events_of(events_snapshot(), trace_id);
  if (events.empty()) return std::nullopt;
  Edges edges;
  for (const auto& e : events)
    if (const auto* d = std::get_if<TraceEventType::AgentDelegated>(&e.event_type.value))
      edges[e.agent_id].push_back(d->target_agent);
  std::vector<AgentId> path;
  std::size_t budget = kMaxTreeNodes;
  return build_node(events.front().orchestrator_id, std::nullopt, edges, path, budget);
}

std::optional<types::OrchestrationTraceCostSummary> OrchestrationTraceBuffer::trace_cost(
    std::string_view trace_id) const {
  const auto events = events_of(events_snapshot(), trace_id);
  if (events.empty()) return std::nullopt;
  types::OrchestrationTraceCostSummary summary;
  summary.trace_id = std::string(trace_id);
  std::map<std::string, types::OrchestrationTraceCostLine> lines;  // ordered by id text
  for (const auto& e : events) {
    const auto* done = std::get_if<TraceEventType::AgentCompleted>(&e.event_type.value);
    if (!done) continue;
    auto& line = lines[e.agent_id.to_string()];
    line.agent_id = e.agent_id;
    line.tokens_in += done->tokens_in;
    line.tokens_out += done->tokens_out;
    line.cost_usd += done->cost_usd;
    line.duration_ms += done->duration_ms;
    summary.total_tokens += done->tokens_in + done->tokens_out;
    summary.total_cost_usd += done->cost_usd;
    summary.total_duration_ms += done->duration_ms;
  }
  for (auto& [text, line] : lines) summary.by_agent.push_back(std::move(line));
  return summary;
}

}  // namespace kestovan::kernel
