#pragma once
// PLACEHOLDER interface of the tool dispatcher as the planner's step dispatch uses it: one
// tool call run with the turn's tool-execution context, and the per-tool time limit. Swap it
// for the dispatcher's own entry points once they exist.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kestovan/types/tool.hpp"

namespace kestovan::runtime::agent_loop {

class ToolCallRunner {
 public:
  virtual ~ToolCallRunner() = default;
  // The wall-clock limit of one call of the tool.
  virtual std::chrono::milliseconds tool_execution_timeout(std::string_view tool) const = 0;
  // Runs one call with the turn's context values, without a trajectory buffer and without a
  // one-time grant store. Never fails: every failure is a result with the error flag set. May
  // be cancelled by dropping (cancelling) the awaitable.
  virtual boost::asio::awaitable<types::ToolResult> execute(std::string call_id, std::string tool,
                                                            nlohmann::json input) = 0;
};

}  // namespace kestovan::runtime::agent_loop
