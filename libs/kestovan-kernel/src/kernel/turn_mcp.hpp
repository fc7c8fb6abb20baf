#pragma once
// What a turn's agent loop gets of the MCP client side: the readiness of the live servers,
// only when one is connected (a turn without MCP servers pays nothing for it), and the
// process-wide PLIX MCP session cache.

#include <memory>
#include <optional>
#include <vector>

#include "kestovan/runtime/agent_loop/agent_loop.hpp"
#include "kestovan/runtime/mcp/mcp_agent_loop.hpp"
#include "kestovan/runtime/tools/tool_neighbours.hpp"

namespace kestovan::kernel {

class TurnMcp {
 public:
  explicit TurnMcp(std::shared_ptr<runtime::tools::McpConnectionList> list) {
    if (!list || list->connections().empty()) return;
    live_.emplace([list] { return list->connections(); });
  }
  // The loop borrows this object's parts: it must outlive the loop.
  void attach(runtime::agent_loop::AgentLoopInputs& loop) {
    static runtime::mcp::ProcessPlixMcpSessionCache plix_cache;
    if (live_) loop.mcp_connections = &*live_;
    loop.plix_mcp_cache = &plix_cache;
  }

 private:
  std::optional<runtime::mcp::LiveMcpConnections> live_;
};

}  // namespace kestovan::kernel
