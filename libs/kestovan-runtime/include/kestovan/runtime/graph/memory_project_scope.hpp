#pragma once
// The project scope stamped on every node the runtime writes into an agent's graph.

#include <optional>
#include <string_view>

#include "plix/memory/node.hpp"

namespace kestovan::runtime::graph::memory_project_scope {

// A project id that is blank after trimming leaves the node as it was; otherwise the trimmed
// text replaces the node's project id.
void apply_memory_project_id_to_node(plix::memory::PlixMemoryNode& node, std::optional<std::string_view> project_id);

}  // namespace kestovan::runtime::graph::memory_project_scope
