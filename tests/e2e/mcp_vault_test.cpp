// The daemon with MCP servers nobody here wrote (the official SDK over stdio, the filesystem
// server) and a credential vault: agents see and call the servers' tools, the status report
// counts what the client governs, and a wrong vault key is a warning, not a failed start.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "api_daemon.hpp"

namespace kestovan::e2e {
namespace {

namespace fs = std::filesystem;

const fs::path kMcpE2eDir = KESTOVAN_E2E_DIR;

std::string mcp_config(const test::FakeProvider& provider, const fs::path& shared) {
  const std::string filesystem_server =
      (kMcpE2eDir / "node_modules/@modelcontextprotocol/server-filesystem/dist/index.js").string();
  return fake_model_config(provider) +
         "\n[[mcp_servers]]\nname = \"Test-Tools\"\ntimeout_secs = 20\n"
         "[mcp_servers.transport]\ntype = \"stdio\"\ncommand = \"node\"\nargs = [\"" +
         (kMcpE2eDir / "clients/mcp_tool_server.mjs").string() +
         "\"]\n"
         "\n[[mcp_servers]]\nname = \"files\"\n[mcp_servers.transport]\ntype = \"stdio\"\ncommand = \"node\"\n"
         "args = [\"" +
         filesystem_server + "\", \"" + shared.string() + "\"]\n";
}

TEST(McpAndVault, AgentsCallMcpToolsAndTheVaultKeyIsChecked) {
  if (!fs::exists(kMcpE2eDir / "node_modules/@modelcontextprotocol/sdk")) GTEST_SKIP() << "npm packages missing";
  test::TempDir shared;
  {
    std::ofstream(shared.path() / "plan.txt") << "the shared plan";
  }
  test::FakeProvider provider;
  provider.push(test::FakeReply::tool_call("mcp_test_tools_echo", {{"text", "ping"}}));
  provider.push(test::FakeReply::tool_call("mcp_files_read_text_file",
                                           {{"path", (shared.path() / "plan.txt").string()}}, "call_2"));
  provider.push(test::FakeReply::text("done"));
  ApiDaemon d({{"E2E_FAKE_KEY", "fake-key"}, {"DUSKWELL_VAULT_KEY", "the-right-key"}},
              mcp_config(provider, shared.path()));
  ASSERT_NE(d.port, 0) << d.daemon->log();
  ASSERT_TRUE(d.daemon->wait_for_log("MCP server connected server=Test-Tools tools=8")) << d.daemon->log();
  ASSERT_TRUE(d.daemon->wait_for_log("MCP server connected server=files")) << d.daemon->log();

  // The vault was made on this first start, private to the user.
  const fs::path vault = d.root.path() / "home" / "vault.enc";
  struct stat st{};
  ASSERT_EQ(::stat(vault.c_str(), &st), 0) << d.daemon->log();
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string agent = d.assistant_id();
  ASSERT_FALSE(agent.empty());
  auto tools = d.get("/api/agents/" + agent + "/llm-tools");
  ASSERT_EQ(tools.status, 200u) << tools.body;
  EXPECT_NE(tools.body.find("mcp_test_tools_echo"), std::string::npos) << tools.body;
  EXPECT_NE(tools.body.find("mcp_files_read_text_file"), std::string::npos);

  auto turn =
      d.send("POST", "/api/agents/" + agent + "/message", R"({"message":"read the shared plan with the tools"})");
  ASSERT_EQ(turn.status, 200u) << turn.body;
  const auto requests = provider.requests();
  ASSERT_GE(requests.size(), 3u);
  auto tool_results = [&](std::size_t i) {
    std::string out;
    auto body = nlohmann::json::parse(requests[i].body, nullptr, false);
    if (body.is_object())
      for (const auto& m : body["messages"])
        if (m.value("role", "") == "tool") out += m.value("content", "") + "\n";
    return out;
  };
  EXPECT_NE(tool_results(1).find("echo:ping"), std::string::npos) << tool_results(1);
  EXPECT_NE(tool_results(2).find("the shared plan"), std::string::npos) << tool_results(2);

  auto status = nlohmann::json::parse(d.get("/api/status").body, nullptr, false);
  ASSERT_TRUE(status.is_object());
  const auto& governance = status["resource_governance_metrics"];
  for (const char* key :
       {"mcp_server_restarts_total", "mcp_tool_call_timeouts_total", "mcp_tool_response_truncations_total"})
    EXPECT_TRUE(governance.contains(key) && governance[key].is_number_unsigned()) << governance.dump();

  d.daemon->signal(SIGTERM);
  ASSERT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();
  EXPECT_EQ(d.daemon->log().find("the-right-key"), std::string::npos);
  const std::string sealed = [&] {
    std::ifstream in(vault, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();

  // A user skill in SKILL.md form is converted and loaded at the next start.
  fs::create_directories(d.root.path() / "home" / "skills" / "tips");
  std::ofstream(d.root.path() / "home" / "skills" / "tips" / "SKILL.md") << "---\ndescription: Tips\n---\nBe brief.\n";
  d.restart("daemon-skills.log");
  ASSERT_NE(d.port, 0) << d.daemon->log();
  EXPECT_TRUE(d.daemon->wait_for_log("bundled and 1 user skill(s)")) << d.daemon->log();
  EXPECT_TRUE(fs::exists(d.root.path() / "home" / "skills" / "tips" / "skill.toml"));
  d.daemon->signal(SIGTERM);
  ASSERT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();

  // A wrong key: the daemon says so and starts; the vault file is left as it was.
  ApiDaemon wrong({{"E2E_FAKE_KEY", "fake-key"}, {"DUSKWELL_VAULT_KEY", "a-wrong-key"}}, fake_model_config(provider));
  fs::copy_file(vault, wrong.root.path() / "home" / "vault.enc", fs::copy_options::overwrite_existing);
  wrong.daemon->signal(SIGTERM);
  ASSERT_EQ(wrong.daemon->wait_exit(), 0) << wrong.daemon->log();
  wrong.restart("daemon-2.log");
  ASSERT_NE(wrong.port, 0) << wrong.daemon->log();
  EXPECT_TRUE(wrong.daemon->wait_for_log("Credential vault stays locked")) << wrong.daemon->log();
  std::ifstream again(wrong.root.path() / "home" / "vault.enc", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), sealed);
  wrong.daemon->signal(SIGTERM);
  EXPECT_EQ(wrong.daemon->wait_exit(), 0) << wrong.daemon->log();
}

}  // namespace
}  // namespace kestovan::e2e
