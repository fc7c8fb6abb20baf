// How one round of tool calls runs: every tool belongs to an execution lane, consecutive
// read-only calls form one batch that may run concurrently, every other call is a batch of its
// own so writes, processes and outbound messages keep the model's order. Also: whether a batch
// holds a tool outside the allowed list, and whether the host withholds all tools because the
// latest user message is plain conversation.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/runtime/agent_loop/neighbours/telemetry.hpp"
#include "kestovan/types/agent.hpp"
#include "kestovan/types/message.hpp"
#include "kestovan/types/tool.hpp"

namespace kestovan::runtime::agent_loop {

enum class ToolLane : std::uint8_t { ReadOnly = 0, WorkspaceWrite = 1, Process = 2, Outbound = 3 };

// A half-open range [start, end) of positions in the round's call list.
using ToolBatch = std::pair<std::size_t, std::size_t>;

class ToolRoundExecutor {
 public:
  static ToolLane classify_lane(std::string_view tool_name);
  // Batches covering the calls exactly once, in order.
  static std::vector<ToolBatch> ordered_batches(std::span<const types::ToolCall* const> calls);
};

// True when a call of the batch is not covered by the allowed patterns (an empty list allows
// everything; tools exempt from operator approval never count).
bool batch_contains_capability_denied_tool(ToolBatch batch, std::span<const types::ToolCall* const> calls,
                                           std::span<const std::string> allowed_patterns);

// True when all tools are withheld for this model call of the turn. The gates read the
// transcript's user, assistant and tool messages; the system prompt never decides.
bool host_strip_tools_for_turn(const types::AgentManifest& manifest, std::span<const types::Message> messages,
                               bool has_last_tool_activity,
                               std::int64_t last_tool_activity_unix_ms, const ConversationGates& gates);

// Process-wide counters (the strips themselves are counted among the planner counters).
struct ToolRoundCounters {
  std::atomic<std::uint64_t> host_tool_capability_cooldown_kept_tools{0};
};
ToolRoundCounters& tool_round_counters();

// The manifest's "conversation_tool_gate" is the text "off" in any letter case.
bool manifest_conversation_tool_gate_off(const types::AgentManifest& manifest);
// The manifest's "suppress_tools_for_turn" when it is a boolean.
std::optional<bool> manifest_suppress_tools_for_turn(const types::AgentManifest& manifest);
// Seconds tools stay available after tool activity: TESSIK_TOOL_CAPABILITY_COOLDOWN_SEC
// (trimmed unsigned decimal, optional leading "+"), else 900.
std::uint64_t tool_capability_cooldown_secs();

}  // namespace kestovan::runtime::agent_loop
