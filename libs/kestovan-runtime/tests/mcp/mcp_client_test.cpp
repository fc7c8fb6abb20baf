#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "kestovan/base/child_process.hpp"
#include "kestovan/runtime/mcp/mcp.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::mcp {
namespace {

namespace fs = std::filesystem;

TEST(McpNames, NormaliseFormatStripAndOwn) {
  EXPECT_EQ(normalize_name("My-Server"), "my_server");
  EXPECT_EQ(normalize_name("Ä-B"), "ä_b");
  EXPECT_EQ(format_mcp_tool_name("My-Server", "Get-Issue"), "mcp_my_server_get_issue");
  EXPECT_EQ(strip_mcp_prefix("My-Server", "mcp_my_server_get_issue"), "get_issue");
  EXPECT_EQ(strip_mcp_prefix("y", "mcp_my_server_get_issue"), std::nullopt);
  EXPECT_EQ(strip_mcp_prefix("x", "mcp_x_"), "");
  EXPECT_EQ(strip_mcp_prefix("x", "MCP_X_y"), std::nullopt);
  const std::vector<std::string> known = {"a", "ab-c", "ab"};
  struct Case {
    const char* tool;
    std::vector<std::string> servers;
    std::optional<std::string> owner;
  } cases[] = {
      {"mcp", known, std::nullopt},
      {"abc", known, std::nullopt},
      {"mcp_x_tool", {}, std::nullopt},
      {"Mcp_x_tool", {"x"}, std::nullopt},
      {"mcp_ab_c_run", known, "ab-c"},
      {"mcp_ab_run", known, "ab"},
      {"mcp_a_run", known, "a"},
      {"mcp_a_b_run", {"a-b", "a_b"}, "a-b"},
      {"mcp_github_search", {"GitHub"}, "GitHub"},
      {"mcp_github_enterprise_search", {"github", "github-enterprise"}, "github-enterprise"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_mcp_server_from_known(c.tool, c.servers), c.owner) << c.tool;
}

TEST(McpGuards, MetadataUrlsHeadersAndTheAnswerCap) {
  EXPECT_EQ(McpClientConnection::check_ssrf("http://169.254.169.254/latest"), kSsrfRefusal);
  EXPECT_EQ(McpClientConnection::check_ssrf("http://x.test/?to=169.254.169.254"), kSsrfRefusal);
  EXPECT_EQ(McpClientConnection::check_ssrf("http://METADATA.GOOGLE.INTERNAL/"), kSsrfRefusal);
  EXPECT_EQ(McpClientConnection::check_ssrf("http://127.0.0.1:8080/mcp"), std::nullopt);

  const auto headers = parse_header_lines({" X-Trace : 1 ", "X-Trace 1", "A:b:c", "Bad Name: v", "K: a\x01"});
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"X-Trace", "1"}));
  EXPECT_EQ(headers[1], (std::pair<std::string, std::string>{"A", "b:c"}));

  const auto before = governance_counters().tool_response_truncations.load();
  EXPECT_EQ(cap_tool_answer(std::string(1024, 'x'), 1024), std::string(1024, 'x'));
  const std::string cut = cap_tool_answer(std::string(2000, 'x'), 1024);
  EXPECT_EQ(cut.size(), 1065u);
  // A three-byte character across the cap is dropped whole.
  const std::string wide = cap_tool_answer(std::string(1023, 'x') + "\u20ac" + "tail", 1024);
  EXPECT_EQ(wide, std::string(1023, 'x') + "\n... [truncated: max_tool_response_bytes]");
  EXPECT_EQ(governance_counters().tool_response_truncations.load(), before + 2);
}

TEST(McpLaunch, ProgramPathAndEnvironment) {
  test::TempDir dir;
  fs::create_directories(dir / "home/.local/bin");
  {
    std::ofstream(dir / "home/.local/bin/npx") << "#!/bin/sh\n";
  }
  test::EnvGuard home("HOME", (dir / "home").string());
  fs::create_directories(dir / "empty");
  test::EnvGuard path("PATH", (dir / "empty").string());
  test::EnvGuard listed("MCP_TEST_LISTED", "listed-value");
  test::EnvGuard unlisted("MCP_TEST_UNLISTED", "hidden");
  test::EnvGuard profile("PLIX_MCP_PROFILE", std::nullopt);
  EXPECT_EQ(resolve_stdio_executable(" npx "), (dir / "home/.local/bin/npx").string());
  EXPECT_EQ(resolve_stdio_executable("NPX"), "NPX");
  EXPECT_EQ(resolve_stdio_executable("node"), "node");
  EXPECT_EQ(resolve_stdio_executable("./bin/server"), "./bin/server");
  const std::string local = (dir / "home/.local/bin").string();
  EXPECT_TRUE(augment_unix_path_for_mcp("/usr/bin").starts_with("/usr/bin:" + local));
  EXPECT_TRUE(augment_unix_path_for_mcp("").starts_with(local));
  EXPECT_EQ(augment_unix_path_for_mcp(local).find(local + ":" + local), std::string::npos);

  McpServerConfig c;
  c.name = "plix";
  c.env = {"MCP_TEST_LISTED", "MCP_TEST_MISSING"};
  c.credentials = {"MCP_TEST_MISSING=from-vault", "MCP_TEST_LISTED=not-this"};
  const auto env = build_stdio_env(c);
  EXPECT_EQ(base::env_lookup(env, "MCP_TEST_LISTED"), "listed-value");
  EXPECT_EQ(base::env_lookup(env, "MCP_TEST_MISSING"), "from-vault");
  EXPECT_EQ(base::env_lookup(env, "MCP_TEST_UNLISTED"), std::nullopt);
  EXPECT_EQ(base::env_lookup(env, "PLIX_MCP_PROFILE"), "consumer_secure_default");
  EXPECT_EQ(base::env_lookup(env, "HOME"), (dir / "home").string());

  for (const char* on : {"1", " TRUE ", "yes"}) {
    test::EnvGuard g("KESTOVAN_MCP_STDERR_INHERIT", on);
    EXPECT_TRUE(mcp_stderr_inherit_enabled()) << on;
  }
  for (const char* off : {"on", "2", ""}) {
    test::EnvGuard g("KESTOVAN_MCP_STDERR_INHERIT", off);
    EXPECT_FALSE(mcp_stderr_inherit_enabled()) << off;
  }
}

TEST(McpLaunch, RefusedAndFailedStarts) {
  for (const char* bad : {"../server", "a..b", ".."}) {
    McpServerConfig c;
    c.name = "s";
    c.transport = StdioTransport{bad, {}};
    auto r = test::run(McpClientConnection::connect(c));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "MCP command path contains '..': rejected");
  }
  McpServerConfig missing;
  missing.name = "gone";
  missing.transport = StdioTransport{"/nonexistent/mcp-server", {}};
  auto r = test::run(McpClientConnection::connect(missing));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to spawn MCP server 'gone': ")) << r.error();
  McpServerConfig quits;
  quits.name = "quits";
  quits.transport = StdioTransport{"true", {}};
  r = test::run(McpClientConnection::connect(quits));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("MCP stdio handshake failed: ")) << r.error();
}

// Servers nobody here wrote: the official SDK and the filesystem server, from the end-to-end
// tests' pinned packages.
class SdkServers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(fs::path(KESTOVAN_NODE_MODULES) / "@modelcontextprotocol/sdk"))
      GTEST_SKIP() << "npm packages of tests/e2e are not installed";
    if (test::node_major_version() < 20)
      GTEST_SKIP() << "the pinned MCP SDK needs Node.js 20 or newer; this machine's is " << test::node_major_version();
  }
  static std::string script() { return fs::path(KESTOVAN_NODE_MODULES).parent_path() / "clients/mcp_tool_server.mjs"; }
  static McpServerConfig stdio_tools(std::string name = "Test-Tools") {
    McpServerConfig c;
    c.name = std::move(name);
    c.transport = StdioTransport{"node", {script()}};
    return c;
  }
};

// Every tool behaviour the client promises, over one transport.
void exercise_tools(McpClientConnection& conn) {
  const auto tools = conn.tools();
  ASSERT_EQ(tools.size(), 8u);  // four pages of two
  EXPECT_EQ(tools[0].name, "mcp_test_tools_echo");
  EXPECT_EQ(tools[0].description, "[MCP:" + conn.server_name() + "] Echoes its text");
  EXPECT_EQ(tools[1].name, "mcp_test_tools_get_issue");
  auto call = [&](std::string name, nlohmann::json args) {
    return test::run(conn.call_tool(std::move(name), std::move(args)));
  };
  EXPECT_EQ(call("mcp_test_tools_echo", {{"text", "hi"}}), "echo:hi");
  EXPECT_EQ(call("mcp_test_tools_get_issue", {{"id", 7}}), "issue 7");  // sent as "Get-Issue"
  EXPECT_EQ(call("echo", {{"text", "bare"}}), "echo:bare");
  EXPECT_EQ(call("mcp_test_tools_mixed", nlohmann::json::object()), "a\nb");
  auto image = call("mcp_test_tools_image_only", nlohmann::json::object());
  ASSERT_TRUE(image);
  EXPECT_EQ(nlohmann::json::parse(*image)["content"][0]["type"], "image");
  EXPECT_EQ(call("mcp_test_tools_args", nlohmann::json::array({1, 2})), "none");
  auto broken = call("mcp_test_tools_broken", nlohmann::json::object());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "disk on fire");
  auto unknown = call("mcp_test_tools_nope", nlohmann::json::object());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("MCP tool call failed: ")) << unknown.error();
}

TEST_F(SdkServers, StdioToolsPagingNamesAndResults) {
  auto conn = test::run(McpClientConnection::connect(stdio_tools()));
  ASSERT_TRUE(conn) << conn.error();
  exercise_tools(**conn);
}

TEST_F(SdkServers, CapTimeoutAndConcurrentCalls) {
  McpServerConfig c = stdio_tools();
  c.max_tool_response_bytes = 10;  // held at 1,024
  c.timeout_secs = 1;
  auto conn = test::run(McpClientConnection::connect(c));
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_EQ((*conn)->max_response_bytes(), 1024u);
  const auto truncations = governance_counters().tool_response_truncations.load();
  auto big = test::run((*conn)->call_tool("mcp_test_tools_big", {{"ascii", 1023}, {"tail", "\u20ac\u20ac"}}));
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, std::string(1023, 'x') + "\n... [truncated: max_tool_response_bytes]");
  EXPECT_EQ(governance_counters().tool_response_truncations.load(), truncations + 1);

  const auto timeouts = governance_counters().tool_call_timeouts.load();
  test::LogCapture gov("duskwell.resource_governance");
  auto slow = test::run((*conn)->call_tool("mcp_test_tools_sleep", {{"ms", 3000}}));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "MCP tool call timed out after 1s (server=Test-Tools)");
  EXPECT_EQ(governance_counters().tool_call_timeouts.load(), timeouts + 1);
  EXPECT_TRUE(gov.has("warning MCP tool call wall-clock timeout server=Test-Tools tool=sleep timeout_secs=1"))
      << gov.text();
  // The connection still answers, and the late reply of the abandoned call is dropped.
  EXPECT_EQ(test::run((*conn)->call_tool("mcp_test_tools_echo", {{"text", "after"}})), "echo:after");

  // Two calls at once on one connection: the quick one is not held behind the slow one.
  boost::asio::io_context ctx;
  std::vector<std::string> order;
  auto run_one = [&](std::string tool, nlohmann::json args) -> boost::asio::awaitable<void> {
    auto r = co_await (*conn)->call_tool(std::move(tool), std::move(args));
    order.push_back(r ? *r : r.error());
  };
  boost::asio::co_spawn(ctx, run_one("mcp_test_tools_sleep", {{"ms", 400}}), boost::asio::detached);
  boost::asio::co_spawn(ctx, run_one("mcp_test_tools_echo", {{"text", "quick"}}), boost::asio::detached);
  ctx.run();
  EXPECT_EQ(order, (std::vector<std::string>{"echo:quick", "woke"}));
}

TEST_F(SdkServers, IdleAndAgeReconnectsAndAFailedReconnectKeepsTheTools) {
  McpServerConfig c = stdio_tools();
  c.max_idle_secs = 60;
  c.max_server_lifetime_secs = 3600;
  auto conn = test::run(McpClientConnection::connect(c));
  ASSERT_TRUE(conn) << conn.error();
  const auto now = McpClientConnection::Clock::now();
  const auto restarts = governance_counters().server_restarts.load();
  (*conn)->set_times_for_test(now - std::chrono::milliseconds(59900), now - std::chrono::milliseconds(59900));
  EXPECT_EQ(test::run((*conn)->maybe_refresh_connection()), std::nullopt);
  EXPECT_EQ(governance_counters().server_restarts.load(), restarts);

  test::LogCapture gov("duskwell.resource_governance");
  (*conn)->set_times_for_test(now - std::chrono::hours(2), now - std::chrono::seconds(61));
  EXPECT_EQ(test::run((*conn)->call_tool("mcp_test_tools_echo", {{"text", "again"}})), "echo:again");
  EXPECT_EQ(governance_counters().server_restarts.load(), restarts + 1);
  EXPECT_TRUE(gov.has(
      "info MCP reconnect (idle or max_server_lifetime_secs) server=Test-Tools idle_exceeded=true life_exceeded=true"))
      << gov.text();
  EXPECT_EQ((*conn)->tools().size(), 8u);
}

TEST_F(SdkServers, AFailedReconnectKeepsTheOldClientAndCountsEveryTry) {
  test::TempDir dir;
  const fs::path launcher = dir / "launch.sh";
  {
    std::ofstream(launcher) << "#!/bin/sh\nexec node " << script() << "\n";
  }
  fs::permissions(launcher, fs::perms::owner_all);
  McpServerConfig c;
  c.name = "Test-Tools";
  c.transport = StdioTransport{launcher.string(), {}};
  c.max_idle_secs = 5;
  auto conn = test::run(McpClientConnection::connect(c));
  ASSERT_TRUE(conn) << conn.error();
  fs::remove(launcher);
  const auto restarts = governance_counters().server_restarts.load();
  const auto now = McpClientConnection::Clock::now();
  for (int attempt = 1; attempt <= 2; ++attempt) {
    (*conn)->set_times_for_test(now, now - std::chrono::seconds(10));
    auto r = test::run((*conn)->call_tool("mcp_test_tools_echo", {{"text", "x"}}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to spawn MCP server 'Test-Tools': ")) << r.error();
    EXPECT_EQ(governance_counters().server_restarts.load(), restarts + static_cast<std::uint64_t>(attempt));
    EXPECT_EQ((*conn)->tools().size(), 8u);
  }
}

TEST_F(SdkServers, StreamableHttpOnLoopback) {
  base::ChildSpec plan{.program = "node", .args = {script(), "--http"}, .env = base::current_environment()};
  auto child = base::ChildProcess::spawn(plan);
  ASSERT_TRUE(child);
  base::UniqueFd out = child->take_stdout();
  std::string line;
  for (char ch; ::read(out.get(), &ch, 1) == 1 && ch != '\n';) line.push_back(ch);
  ASSERT_TRUE(line.starts_with("PORT ")) << line;
  McpServerConfig c;
  c.name = "Test-Tools";
  c.transport = UrlTransport{"http://127.0.0.1:" + line.substr(5) + "/mcp", false};
  c.headers = {"X-Trace: 1"};
  auto conn = test::run(McpClientConnection::connect(c));
  ASSERT_TRUE(conn) << conn.error();
  exercise_tools(**conn);

  c.transport = UrlTransport{"http://169.254.169.254/mcp", false};
  auto refused = test::run(McpClientConnection::connect(c));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kSsrfRefusal);
  c.transport = UrlTransport{"http://127.0.0.1:1/mcp", false};
  auto down = test::run(McpClientConnection::connect(c));
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("MCP HTTP connection failed: ")) << down.error();
}

TEST_F(SdkServers, TheFilesystemServerReadsAnAllowedFolder) {
  test::TempDir dir;
  {
    std::ofstream(dir / "note.txt") << "hello from disk";
  }
  McpServerConfig c;
  c.name = "filesystem";
  c.transport = StdioTransport{
      "node",
      {(fs::path(KESTOVAN_NODE_MODULES) / "@modelcontextprotocol/server-filesystem/dist/index.js").string(),
       dir.path().string()}};
  auto conn = test::run(McpClientConnection::connect(c));
  ASSERT_TRUE(conn) << conn.error();
  const auto tools = (*conn)->tools();
  ASSERT_TRUE(std::ranges::any_of(tools, [](const auto& t) { return t.name == "mcp_filesystem_read_text_file"; }));
  auto read = test::run((*conn)->call_tool("mcp_filesystem_read_text_file", {{"path", (dir / "note.txt").string()}}));
  ASSERT_TRUE(read) << read.error();
  EXPECT_NE(read->find("hello from disk"), std::string::npos) << *read;
  auto outside = test::run((*conn)->call_tool("mcp_filesystem_read_text_file", {{"path", "/etc/hostname"}}));
  EXPECT_FALSE(outside);  // the server reports it as an error result
}

}  // namespace
}  // namespace kestovan::runtime::mcp
