#pragma once
// The tool table of a request, written once in each vendor's wire format and reused by every
// request that offers the same set. An agent offers the same tools turn after turn, and
// writing ~100 schemas is most of what building a request body costs.
//
// Sets are told apart by their content (names, descriptions and schemas), so a changed tool
// list, filter, skill or MCP server gives a new set and a new text; the oldest sets leave
// once the cache is full.

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/runtime/llm/llm_driver.hpp"
#include "kestovan/types/tool.hpp"

namespace kestovan::runtime::drivers::detail {

enum class ToolWire { OpenAI, Anthropic, Gemini };

// Sets kept per wire format.
inline constexpr std::size_t kPreparedToolSetCapacity = 16;

// The compact JSON text of the "tools" member for `tools` (not empty) in `wire`'s format.
std::shared_ptr<const std::string> prepared_tools(ToolWire wire, const std::vector<types::ToolDefinition>& tools);
// The same, answered from the memo kept with the list when it holds this format's text, and
// noted there otherwise.
std::shared_ptr<const std::string> prepared_tools(ToolWire wire, const llm::ToolList& tools);

struct PreparedToolStats {
  std::size_t sets = 0;  // sets held now, all formats together
  std::size_t hits = 0;
  std::size_t misses = 0;
};
PreparedToolStats prepared_tool_stats();

// The compact JSON text of the object `body`, where the member `key`, when present, is
// written as `raw` instead of its value: a body assembled around an already written part.
std::string compact_json_with(const nlohmann::ordered_json& body, std::string_view key, const std::string& raw);

}  // namespace kestovan::runtime::drivers::detail
