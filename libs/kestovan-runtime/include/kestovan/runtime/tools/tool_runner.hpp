#pragma once
// The built-in tool table offered to models. The bodies the dispatcher calls have one header per
// tool family beside this one: shell_exec.hpp, process_tools.hpp, docker_exec.hpp.

#include <cstddef>
#include <vector>

#include "kestovan/types/tool.hpp"

namespace kestovan::runtime::tools {

inline constexpr std::size_t kBuiltinToolCount = 98;

// The 98 built-in tools in their fixed order, built once and never changed; safe to read from
// any thread.
const std::vector<types::ToolDefinition>& builtin_tool_table();

// A copy of the table: the caller owns the list and may change it freely.
std::vector<types::ToolDefinition> builtin_tool_definitions();

}  // namespace kestovan::runtime::tools
