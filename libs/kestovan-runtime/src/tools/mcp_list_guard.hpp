#pragma once
// Releases a locked MCP connection list on every way out of the holder's scope, an abandoned
// coroutine included.

#include "kestovan/runtime/tools/tool_neighbours.hpp"

namespace kestovan::runtime::tools::detail {

class McpListGuard {
 public:
  explicit McpListGuard(McpConnectionList& list) : list_(list) {}
  ~McpListGuard() { list_.unlock(); }
  McpListGuard(const McpListGuard&) = delete;
  McpListGuard& operator=(const McpListGuard&) = delete;

 private:
  McpConnectionList& list_;
};

}  // namespace kestovan::runtime::tools::detail
