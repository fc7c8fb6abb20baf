#pragma once
// The turn's prompt as the context compiler sees it: cut into scored segments (system prompt,
// history, tool activity, the user's message, graph memory and failure recall), composed
// within a fixed budget, and the whole and composed token estimates kept per agent until the
// kernel takes them after the turn. With PLIX_CONTEXT_COMPOSE_APPLY on, the composed prompt
// replaces the turn's own. Best effort throughout: nothing here fails a turn.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/types/message.hpp"
#include "plix/context_compiler/segment.hpp"
#include "plix/memory/node.hpp"

namespace kestovan::runtime::graph {
class GraphMemoryWriter;
}

namespace kestovan::runtime::audit::compose_telemetry {

using plix::context_compiler::FailureRecallHit;
using plix::context_compiler::Segment;

// One agent's latest composed turn.
struct ComposeTurn {
  std::uint64_t original_tokens = 0;
  std::uint64_t composed_tokens = 0;
  std::string tier;
  friend bool operator==(const ComposeTurn&, const ComposeTurn&) = default;
};

// Replaces the agent's entry in the process-wide store.
void record_compose_turn(std::string_view agent_id, std::uint64_t original_tokens, std::uint64_t composed_tokens,
                         std::string_view tier);
// Removes and returns the agent's entry; a later take sees nothing until the next record.
std::optional<ComposeTurn> take_compose_turn(std::string_view agent_id);

// Switches, read at every call: on for "1", "true", "yes" or "on" (trimmed, any case).
bool env_plix_context_compose_apply();             // PLIX_CONTEXT_COMPOSE_APPLY
bool env_plix_context_compose_summarizer();        // PLIX_CONTEXT_COMPOSE_SUMMARIZER
bool env_plix_context_compose_embed();             // PLIX_CONTEXT_COMPOSE_EMBED
bool compose_failure_recall_from_graph_enabled();  // PLIX_COMPOSE_FAILURE_RECALL
bool compose_graph_memory_as_segments_from_env();  // PLIX_COMPOSE_GRAPH_MEMORY_AS_SEGMENTS

// What the failure-recall block needs of the learning loops: a hit from a stored failure node
// and the rendered prevention block. Not in every build.
class FailureRecallLearning {
 public:
  virtual ~FailureRecallLearning() = default;
  virtual std::optional<FailureRecallHit> hit_from_node(const plix::memory::PlixMemoryNode& node) const = 0;
  virtual std::string format_failure_prevention_block(std::string_view title,
                                                      const std::vector<FailureRecallHit>& hits) const = 0;
};

// The failure-recall memory block for the user's message (at most 8 hits), searched under the
// writer's store lock. Nothing when the switch is off, there is no writer, the learning loops
// are absent or the search finds nothing.
boost::asio::awaitable<std::optional<Segment>> load_failure_recall_segment_for_compose(
    std::string agent_id, std::string user_message, graph::GraphMemoryWriter* writer,
    const FailureRecallLearning* learning);

// Appends the history's segments (a trailing user message stands for the current one and is
// left out) and then the user-prompt segment.
void history_core_segments(std::span<const types::Message> messages, std::string_view user_message,
                           std::vector<Segment>& out);

// Composes the turn's prompt, records its estimates and, in apply mode with a plain-text
// history, swaps the composed prompt in. Graph memory goes in as its own segments when the
// segments switch is on and both the memory-free prompt and a non-empty list are given.
void process_compose_telemetry_for_turn(std::string_view agent_id, std::string& system_prompt,
                                        std::vector<types::Message>& messages, std::string_view user_message,
                                        std::optional<Segment> failure_recall,
                                        std::optional<std::vector<Segment>> graph_memory_segments,
                                        std::optional<std::string> memory_free_system_prompt);

}  // namespace kestovan::runtime::audit::compose_telemetry
