#pragma once
// The built-in tools: the table offered to models, and the bodies the tool dispatcher calls
// (one header per tool family).

#include <cstddef>
#include <vector>

#include "kestovan/types/tool.hpp"

namespace kestovan::runtime::tools {

inline constexpr std::size_t kBuiltinToolCount = 98;

// The 98 built-in tools in their fixed order, built afresh on every call: the caller owns the
// list and may change it freely.
std::vector<types::ToolDefinition> builtin_tool_definitions();

}  // namespace kestovan::runtime::tools
