#pragma once
// The tools, memory and graph-memory sections of the system prompt, and the character
// cap the prompt sections share.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovan::runtime::context {

// The first `max_chars` characters (not bytes) plus "..." when the text is longer.
std::string cap_str(std::string_view text, std::size_t max_chars);

// "## Your Tools" from the offered tool names; empty for an empty list.
std::string build_tools_section(const std::vector<std::string>& tool_names);
std::string_view tool_category(std::string_view name);
std::string_view tool_hint(std::string_view name);
std::string_view mcp_plix_tool_hint(std::string_view name);

// "## Memory" from recalled (label, text) memories.
std::string build_memory_section(const std::vector<std::pair<std::string, std::string>>& items);

// The graph-memory block: eight line lists in fixed order (recent attempts, failure recall,
// trajectory recap, known facts, known conflicts, pattern candidates, procedure, next step);
// bit i of `mask` allows list i.
using GraphMemorySections = std::array<std::vector<std::string>, 8>;
std::string build_graph_memory_sections_masked(const GraphMemorySections& sections, std::uint8_t mask);

}  // namespace kestovan::runtime::context
