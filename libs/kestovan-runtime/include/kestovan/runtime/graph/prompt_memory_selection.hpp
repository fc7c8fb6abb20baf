#pragma once
// Once per turn, before the model call: what the agent's graph memory puts into the prompt.
// The reads are bounded (100 episodes, 500 facts, 500 procedures, at most 50 failure hits and
// 20 trajectories); the only write is the reference count of the facts shown.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/runtime/graph/graph_memory_context.hpp"
#include "kestovan/runtime/graph/graph_memory_writer.hpp"
#include "kestovan/runtime/graph/memory_context_policy.hpp"

namespace kestovan::runtime::graph {

// Never fails: a store error empties the source it would have filled.
boost::asio::awaitable<PromptMemoryContext> build_prompt_memory_context(
    GraphMemoryWriter& writer, const MemoryContextPolicy& policy, std::optional<std::string_view> user_message,
    std::optional<std::string_view> workspace_freshness, bool failure_recall_allowed);

// The scores, for the ranking's own tests. A fact older than the TTL is stale; a negative age
// counts as 0 for recency.
float fact_ranking_score(float confidence, std::uint32_t reference_count, std::uint32_t recurrence_count,
                         std::int64_t age_secs, std::int64_t ttl_secs);
// 0.8 x quality (fitness, else success rate, in [0, 1]) plus the recency term.
float procedure_base_score(std::optional<float> fitness, float success_rate, std::uint64_t last_invoked_at,
                           std::int64_t now);
// The unsigned environment number: digits with an optional "+", else the fallback; then capped.
std::uint64_t recap_env_number(const char* value, std::uint64_t fallback, std::uint64_t cap);

}  // namespace kestovan::runtime::graph
