// Reply records of the system's own MCP endpoint.

#include "kestovan/runtime/mcp/mcp_server.hpp"

#include <string>

namespace kestovan::runtime::mcp::mcp_server {

namespace {
nlohmann::json mcp_reply_id(const std::optional<nlohmann::json>& id) { return id ? *id : nlohmann::json(nullptr); }
}  // namespace

nlohmann::json make_response(const std::optional<nlohmann::json>& id, nlohmann::json result) {
  // nlohmann's object keeps its members sorted, which is the order the replies are written in.
  nlohmann::json reply = nlohmann::json::object();
  reply["id"] = mcp_reply_id(id);
  reply["jsonrpc"] = "2.0";
  reply["result"] = std::move(result);
  return reply;
}

nlohmann::json make_error(const std::optional<nlohmann::json>& id, std::int64_t code, std::string_view message) {
  nlohmann::json reply = nlohmann::json::object();
  reply["error"] = {{"code", code}, {"message", std::string(message)}};
  reply["id"] = mcp_reply_id(id);
  reply["jsonrpc"] = "2.0";
  return reply;
}

}  // namespace kestovan::runtime::mcp::mcp_server
