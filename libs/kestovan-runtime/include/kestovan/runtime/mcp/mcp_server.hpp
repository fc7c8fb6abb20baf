#pragma once
// The reply records of the system's own MCP endpoint: JSON-RPC 2.0 answers whose members come
// out in key order ("error" or "result", "id", "jsonrpc"). The endpoint picks the results,
// codes and messages.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace kestovan::runtime::mcp::mcp_server {

// JSON-RPC 2.0 codes the endpoint answers with.
inline constexpr std::int64_t kMethodNotFound = -32601;  // "Method not found: {}"
inline constexpr std::int64_t kInvalidParams = -32602;   // "Unknown tool: {}"

// The request's id as received (null without one) and the result, even a null result.
nlohmann::json make_response(const std::optional<nlohmann::json>& id, nlohmann::json result);
// An error object of exactly "code" and "message"; no "data".
nlohmann::json make_error(const std::optional<nlohmann::json>& id, std::int64_t code, std::string_view message);

}  // namespace kestovan::runtime::mcp::mcp_server
