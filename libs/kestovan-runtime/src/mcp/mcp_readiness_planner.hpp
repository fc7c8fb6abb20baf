#pragma once
// The planner's view of MCP readiness, for the inference-service client inside this library.

#include <memory>
#include <vector>

#include "kestovan/runtime/mcp/mcp_readiness.hpp"
#include "tessik/provider_api/records.hpp"

namespace kestovan::runtime::mcp::mcp_readiness {

// Freshness "unknown", repo intelligence ready exactly when the classifier's state is ready,
// freshness not known at plan time.
tessik::provider_api::PlannerContextHints planner_context_hints_from_connections(
    const std::vector<std::shared_ptr<tools::McpConnection>>& connections);

}  // namespace kestovan::runtime::mcp::mcp_readiness
