#include "kestovan/runtime/mcp/mcp_server.hpp"

#include <gtest/gtest.h>

namespace kestovan::runtime::mcp::mcp_server {
namespace {

TEST(McpEndpointReplies, IdsComeBackAsReceivedAndMembersInKeyOrder) {
  EXPECT_EQ(make_response(nlohmann::json(7), {{"ok", true}}).dump(), R"({"id":7,"jsonrpc":"2.0","result":{"ok":true}})");
  EXPECT_EQ(make_response(nlohmann::json("abc"), nullptr).dump(), R"({"id":"abc","jsonrpc":"2.0","result":null})");
  EXPECT_EQ(make_response(std::nullopt, nlohmann::json::array()).dump(), R"({"id":null,"jsonrpc":"2.0","result":[]})");
  EXPECT_EQ(make_error(nlohmann::json(1), kMethodNotFound, "Method not found: x").dump(),
            R"({"error":{"code":-32601,"message":"Method not found: x"},"id":1,"jsonrpc":"2.0"})");
  EXPECT_EQ(make_error(std::nullopt, kInvalidParams, "Unknown tool: t").dump(),
            R"({"error":{"code":-32602,"message":"Unknown tool: t"},"id":null,"jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace kestovan::runtime::mcp::mcp_server
