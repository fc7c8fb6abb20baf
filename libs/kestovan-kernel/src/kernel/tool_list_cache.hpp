#pragma once
// The tool lists the agents' last turns offered, so a turn whose tools come out the same
// shares that list, and the texts already derived from it, rather than copying ~100
// definitions. A list is told apart by what it holds: the built-in definitions by their place
// in the built-in table, which never changes while the process runs, and every other one
// (skills', MCP servers') by its content. A change of an agent's tools, filters, skills, MCP
// servers or mode therefore gives a new list; the least recently used ones leave when full.

#include <cstddef>
#include <list>
#include <mutex>
#include <vector>

#include "kestovan/runtime/llm/tool_list.hpp"
#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/agent_state.hpp"
#include "kestovan/types/tool.hpp"

namespace kestovan::kernel {

class ToolListCache {
 public:
  static constexpr std::size_t kCapacity = 64;

  // The list of `builtins` (entries of the built-in table, in order) followed by `extras`,
  // filtered for `mode`: the one kept for `agent` when it was made from the same, else a new one.
  runtime::llm::ToolList get(const types::AgentId& agent, types::AgentMode mode,
                             std::vector<const types::ToolDefinition*> builtins,
                             std::vector<types::ToolDefinition> extras);

  std::size_t size() const;

 private:
  struct Entry {
    types::AgentId agent;
    types::AgentMode mode;
    std::vector<const types::ToolDefinition*> builtins;
    std::vector<types::ToolDefinition> extras;
    runtime::llm::ToolList list;
  };
  mutable std::mutex mu_;
  std::list<Entry> entries_;  // most recently used first
};

}  // namespace kestovan::kernel
