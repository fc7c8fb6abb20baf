#pragma once
// The project scope stamped on every node the runtime writes into an agent's graph.

#include <optional>
#include <string>
#include <string_view>

#include "plix/memory/node.hpp"

namespace kestovan::types {
struct AgentManifest;
}

namespace kestovan::runtime::graph::memory_project_scope {

// `PLIX_MEMORY_PROJECT_SCOPE`, read at every call: on for "1", "on", "yes" or "true" (trimmed,
// any letter case); off when unset, not UTF-8 or anything else.
bool env_plix_memory_project_scope();

// With scoping on: the manifest's metadata `project_id` when it is a string that is not blank,
// trimmed. The environment is not consulted.
std::optional<std::string> effective_memory_project_id(const types::AgentManifest& manifest);

// With scoping on: `PLIX_MEMORY_PROJECT_ID` trimmed, when it is set and not blank. For writes
// made where no manifest is at hand (the delegation tools).
std::optional<std::string> memory_project_id_from_process_env();

// A project id that is blank after trimming leaves the node as it was; otherwise the trimmed
// text replaces the node's project id.
void apply_memory_project_id_to_node(plix::memory::PlixMemoryNode& node, std::optional<std::string_view> project_id);

}  // namespace kestovan::runtime::graph::memory_project_scope
