#pragma once
// OrchestrationTraceBuffer: the most recent orchestration trace events in memory (start,
// delegations, completions and failures of delegated agents, plan steps, the end), with the
// views the trace routes show: summaries, one trace as a delegation tree, its cost. Nothing
// is persisted; the oldest events are forgotten once the ring is full.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "kestovan/types/orchestration_trace.hpp"

namespace kestovan::kernel::detail {
template <class T>
class RingBuffer;
}

namespace kestovan::kernel {

inline constexpr std::size_t kTraceBufferCapacity = 4096;

class OrchestrationTraceBuffer {
 public:
  // Storage for `capacity` events is allocated at once.
  explicit OrchestrationTraceBuffer(std::size_t capacity = kTraceBufferCapacity);
  ~OrchestrationTraceBuffer();

  void push(types::OrchestrationTraceEvent event);
  // Copies of the buffered events, oldest first.
  std::vector<types::OrchestrationTraceEvent> events_snapshot() const;
  // At most max(limit, 1) summaries, latest event first.
  std::vector<types::OrchestrationTraceSummary> list_summaries(std::size_t limit) const;
  // The trace's delegation tree from its orchestrator; none when no event carries the id.
  // An agent already on the path from the root is listed but not expanded again, so a
  // delegation back to an ancestor ends the branch.
  std::optional<types::OrchestrationTraceTreeNode> trace_tree(std::string_view trace_id) const;
  // The trace's costs summed per agent over its "agent_completed" events.
  std::optional<types::OrchestrationTraceCostSummary> trace_cost(std::string_view trace_id) const;

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<detail::RingBuffer<types::OrchestrationTraceEvent>> ring_;
};

}  // namespace kestovan::kernel
