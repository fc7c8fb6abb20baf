#pragma once
// What the graph memory injected into a turn's prompt costs and shows: token counts with and
// without it and with each section left out, digests of what was assembled under which policy,
// and which nodes earlier prompts of the agent already showed.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestovan/runtime/graph/graph_memory_context.hpp"
#include "kestovan/runtime/graph/memory_context_policy.hpp"
#include "kestovan/types/graph_memory_accounting.hpp"

namespace kestovan::runtime::graph::graph_memory_accounting {

// PLIX_GRAPH_MEMORY_ACCOUNTING and PLIX_GRAPH_MEMORY_UTILIZATION, read at every call: on when
// unset or not UTF-8; off when blank, "0", "no", "off" or "false" (trimmed, any letter case).
bool graph_memory_accounting_env_enabled();
bool graph_memory_utilization_env_enabled();

// BLAKE3 of the value's compact JSON (keys ascending, no blanks) as 64 hexadecimal digits.
std::string blake3_hex_json_value(const nlohmann::json& value);

// The turn's receipt, or nothing when accounting is off, the policy refuses reads or nothing was
// injected. May count the injected nodes into the process-wide cross-turn map.
std::optional<types::GraphMemoryPromptReceipt> build_graph_memory_prompt_receipt(
    const MemoryContextPolicy& policy, const PromptMemoryContext& context, const std::optional<std::string>& persona,
    std::string_view model_id, std::string_view agent_id);

// The injected nodes' receipt; counts each distinct node of this prompt once for the agent.
std::optional<types::GraphMemoryUtilizationReceipt> build_graph_memory_utilization_receipt(
    std::string_view agent_id, const std::vector<InjectedMemoryRef>& refs);

// Sets the stored (agent id, node id, prompts shown in) counts, replacing any already there.
void seed_cross_turn_node_turn_counts(std::vector<std::tuple<std::string, std::string, std::uint32_t>> rows);

// The number of prompts of the agent that showed the node, as the map holds it.
std::uint32_t cross_turn_node_turn_count(std::string_view agent_id, std::string_view node_id);

}  // namespace kestovan::runtime::graph::graph_memory_accounting
