#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kestovan/runtime/tools/tool_neighbours.hpp"
#include "support/async.hpp"

namespace {

namespace rt = kestovan::runtime::tools;
namespace kt = kestovan::types;
using nlohmann::json;

class ServerFake : public rt::McpConnection {
 public:
  explicit ServerFake(std::string name) : name_(std::move(name)) {}
  std::vector<kt::ToolDefinition> listed;
  std::vector<rt::McpResourceItem> items;
  std::vector<std::string> calls;
  int active = 0, most_active = 0;

  std::string server_name() const override { return name_; }
  std::vector<kt::ToolDefinition> tools() const override { return listed; }
  boost::asio::awaitable<rt::ToolOutcome> call_tool(std::string tool, json) override {
    calls.push_back(tool);
    most_active = std::max(most_active, ++active);
    // Yield to the other task between entering and leaving the call.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    --active;
    co_return name_ + " ran " + tool;
  }
  boost::asio::awaitable<std::optional<std::string>> maybe_refresh_connection() override { co_return std::nullopt; }
  void touch() override { ++touched; }
  boost::asio::awaitable<std::expected<std::vector<rt::McpResourceItem>, std::string>> read_resource(
      std::string) override {
    co_return items;
  }
  int touched = 0;

 private:
  std::string name_;
};

TEST(McpDispatch, OwnerByLongestPrefixAndErrors) {
  auto github = std::make_shared<ServerFake>("github");
  auto enterprise = std::make_shared<ServerFake>("github-enterprise");
  auto first = std::make_shared<ServerFake>("My-Server");
  auto second = std::make_shared<ServerFake>("my_server");
  auto list = std::make_shared<rt::McpConnectionList>(
      std::vector<std::shared_ptr<rt::McpConnection>>{github, enterprise, first, second});
  struct Case {
    std::string tool;
    std::string expected;
  } cases[] = {
      {"mcp_github_enterprise_issues", "github-enterprise ran mcp_github_enterprise_issues"},
      {"mcp_github_issues", "github ran mcp_github_issues"},
      {"mcp_my_server_x", "My-Server ran mcp_my_server_x"},
      {"mcp_GitHub_issues", "Error Invalid MCP tool name: mcp_GitHub_issues"},
      {"mcp_", "Error Invalid MCP tool name: mcp_"},
      {"mcx", "Error Invalid MCP tool name: mcx"},
  };
  for (const auto& c : cases) {
    auto outcome = kestovan::test::run(rt::dispatch_mcp_tool_by_name(c.tool, json::object(), list));
    EXPECT_EQ(outcome ? *outcome : "Error " + outcome.error(), c.expected) << c.tool;
  }
  EXPECT_TRUE(second->calls.empty());
  auto none = kestovan::test::run(rt::dispatch_mcp_tool_by_name("mcp_github_x", json::object(), nullptr));
  EXPECT_EQ(none.error(), "MCP not available for tool: mcp_github_x");
}

TEST(McpDispatch, RequiredArgumentsAreCheckedForListedTools) {
  auto github = std::make_shared<ServerFake>("github");
  github->listed = {{"mcp_github_create", "", json{{"required", {"title", "body"}}}}};
  auto list = std::make_shared<rt::McpConnectionList>(std::vector<std::shared_ptr<rt::McpConnection>>{github});
  auto refused = kestovan::test::run(rt::dispatch_mcp_tool_by_name("mcp_github_create", json{{"body", ""}}, list));
  EXPECT_EQ(refused.error(), "MCP tool 'mcp_github_create' missing required arguments: title");
  // Not in the listed tools: called without the test.
  EXPECT_TRUE(kestovan::test::run(rt::dispatch_mcp_tool_by_name("mcp_github_new", json::object(), list)));
  EXPECT_EQ(github->calls, std::vector<std::string>{"mcp_github_new"});
}

// The list lock only picks the owner; the connection takes the calls side by side.
TEST(McpDispatch, CallsOnOneListRunSideBySide) {
  auto github = std::make_shared<ServerFake>("github");
  auto list = std::make_shared<rt::McpConnectionList>(std::vector<std::shared_ptr<rt::McpConnection>>{github});
  boost::asio::io_context io;
  int done = 0;
  for (int i = 0; i < 3; ++i)
    boost::asio::co_spawn(io, rt::dispatch_mcp_tool_by_name("mcp_github_x", json::object(), list),
                          [&](std::exception_ptr, rt::ToolOutcome) { ++done; });
  io.run();
  EXPECT_EQ(done, 3);
  EXPECT_EQ(github->most_active, 3);
}

TEST(McpResourceRead, InputsRenderingAndBounds) {
  auto docs = std::make_shared<ServerFake>("docs");
  auto list = std::make_shared<rt::McpConnectionList>(std::vector<std::shared_ptr<rt::McpConnection>>{docs});
  auto read = [&](const json& input) {
    auto outcome = kestovan::test::run(rt::tool_mcp_resource_read(input, list));
    return outcome ? *outcome : "Error " + outcome.error();
  };
  const json base = {{"server", "docs"}, {"uri", "file://a"}};
  EXPECT_EQ(read(json{{"mcp_server", 3}, {"server", "docs"}, {"uri", "u"}}),
            "Error missing required field: mcp_server (or server)");
  EXPECT_EQ(read(json{{"server", "docs"}}), "Error missing required field: uri");
  EXPECT_EQ(read(json{{"server", "Docs"}, {"uri", "u"}}), "Error MCP server 'Docs' is not connected");

  docs->items = {{true, "héllo"}, {false, "QUJD"}};
  EXPECT_EQ(read(base), "héllo\n[non-text resource, base64 length 4 \u2014 decode externally if needed]\n");
  EXPECT_EQ(docs->touched, 1);

  docs->items = {{false, "QUJD"}};
  EXPECT_TRUE(read(base).starts_with("Error Resource has no text content (binary-only)."));

  docs->items = {};
  json binary = base;
  binary["allow_binary"] = true;
  binary["offset"] = 5;
  EXPECT_EQ(read(binary), "y resource body)");

  // A cut never splits a character: "é" straddles byte 2.
  docs->items = {{true, "aéb"}};
  json small = base;
  small["max_bytes"] = 2;
  EXPECT_EQ(read(small), "a\n\u2026 [truncated to 2 UTF-8 bytes]");
  small["offset"] = 1;
  small["max_bytes"] = 10'000'000;
  EXPECT_EQ(read(small), "éb");

  docs->items = {{true, std::string(70000, 'x')}};
  EXPECT_EQ(read(base), std::string(65536, 'x') + "\n\u2026 [truncated to 65536 UTF-8 bytes]");
}

}  // namespace
