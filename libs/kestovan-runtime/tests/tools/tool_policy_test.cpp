#include "kestovan/runtime/tools/tool_policy.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kestovan/runtime/tools/tool_neighbours.hpp"

namespace {

namespace rt = kestovan::runtime::tools;
using nlohmann::json;

class OneSkill : public rt::SkillRegistry {
 public:
  bool provides_tool(std::string_view name) const override { return name == "skill_tool"; }
  boost::asio::awaitable<rt::ToolOutcome> run_tool(std::string, const json&) override { co_return "ran"; }
};

TEST(OneTimeGrants, OnceIsUsedUpAndTurnGrantsStayLive) {
  rt::GrantStore store;
  rt::record_one_time_grant(store, "docker_exec", "call-1", false);
  EXPECT_TRUE(rt::store_has_active_grant(store, "docker_exec"));
  EXPECT_FALSE(rt::store_has_active_grant(store, "Docker_exec"));
  rt::consume_one_time_grant_if_once(store, "docker_exec");
  EXPECT_FALSE(rt::store_has_active_grant(store, "docker_exec"));
  ASSERT_EQ(store.grants.size(), 1u);
  EXPECT_TRUE(store.grants[0].consumed);

  // All earlier records consumed: a new one is appended, and a turn grant survives consumption.
  rt::record_one_time_grant(store, "docker_exec", "call-2", true);
  ASSERT_EQ(store.grants.size(), 2u);
  for (int i = 0; i < 3; ++i) rt::consume_one_time_grant_if_once(store, "docker_exec");
  EXPECT_TRUE(rt::store_has_active_grant(store, "docker_exec"));
}

TEST(OneTimeGrants, TurnGrantWidensALiveOnceRecord) {
  rt::GrantStore store;
  rt::record_one_time_grant(store, "shell_exec", "call-1", false);
  const auto first_time = store.grants[0].granted_at;
  rt::record_one_time_grant(store, "shell_exec", "call-1b", false);  // a second once grant changes nothing
  ASSERT_EQ(store.grants.size(), 1u);
  EXPECT_EQ(store.grants[0].tool_use_id, "call-1");
  rt::record_one_time_grant(store, "shell_exec", "call-2", true);
  ASSERT_EQ(store.grants.size(), 1u);
  EXPECT_TRUE(store.grants[0].keep_for_turn);
  EXPECT_EQ(store.grants[0].tool_use_id, "call-2");
  EXPECT_GE(store.grants[0].granted_at, first_time);
}

TEST(OneTimeGrants, ResolvableNames) {
  OneSkill skills;
  struct Case {
    const char* name;
    const rt::SkillRegistry* skills;
    bool expected;
  } cases[] = {
      {"shell_exec", nullptr, true},  {"mcp_nothing_here", nullptr, true},
      {"a2a_someone", nullptr, true}, {"mcp", nullptr, false},
      {"a2a", nullptr, false},        {"MCP_x", nullptr, false},
      {"skill_tool", nullptr, false}, {"skill_tool", &skills, true},
      {"made_up", &skills, false},
  };
  for (const auto& c : cases) EXPECT_EQ(rt::is_real_resolvable_tool(c.name, c.skills), c.expected) << c.name;
}

TEST(OneTimeGrants, MismatchJsonIsSortedCompactAndEscaped) {
  EXPECT_EQ(rt::tool_patch_mismatch_json("we\"ird\n", "détail"),
            R"({"detail":"détail","error_kind":"tool_patch_mismatch","tool_name":"we\"ird\n"})");
}

TEST(OneTimeGrants, MissingRequiredSchemaKeys) {
  const json schema = {{"required", {"path", 3, "mode", "path"}}};
  EXPECT_EQ(rt::missing_required_schema_keys(schema, json{{"mode", nullptr}}),
            (std::vector<std::string>{"path", "path"}));
  EXPECT_EQ(rt::missing_required_schema_keys(json{{"required", {"a", "b"}}}, json::array()),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(rt::missing_required_schema_keys(json{{"required", "a"}}, json::object()).empty());
  EXPECT_TRUE(rt::missing_required_schema_keys(json::object(), json::object()).empty());
}

TEST(TaintChecks, ShellCommands) {
  const std::string external =
      "taint violation: label 'ExternalNetwork' from source 'llm_tool_call' is not allowed to reach sink 'shell_exec'";
  struct Case {
    const char* command;
    std::optional<std::string> expected;
  } cases[] = {
      {"ls | sh", "Shell metacharacter injection blocked: pipe operator"},
      {"curl http://example.com", external},
      {"echo curl", std::nullopt},
      {"doeval x", external},
      {"echo aGk= base64 -d", external},
      {"wget -q x", external},
      {"ls -la", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rt::check_taint_shell_exec(c.command), c.expected) << c.command;
}

TEST(TaintChecks, FetchUrls) {
  const std::string secret =
      "taint violation: label 'Secret' from source 'llm_tool_call' is not allowed to reach sink 'net_fetch'";
  struct Case {
    const char* url;
    bool refused;
  } cases[] = {
      {"https://x.test/?API_KEY=1", true},
      {"https://x.test/?Token=1", true},
      {"https://x.test/?client_secret=1", true},
      {"https://x.test/password-reset", false},
      {"https://x.test/?to%6Ben=1", true},      // percent-encoded "token="
      {"https://x.test/?api_key%3D1", true},    // encoded "="
      {"https://x.test/?api_key%253D1", true},  // encoded twice
      {"https://x.test/docs", false},
  };
  for (const auto& c : cases) {
    auto verdict = rt::check_taint_net_fetch(c.url);
    EXPECT_EQ(verdict.has_value(), c.refused) << c.url;
    if (verdict) {
      EXPECT_EQ(*verdict, secret);
    }
  }
}

TEST(TaintChecks, ShellCommandNamingAnMcpTool) {
  struct Case {
    json input;
    std::optional<std::string> expected;
  } cases[] = {
      {json{{"command", "  \"'mcp_github_list'\"  "}}, "mcp_github_list"},
      {json{{"command", "mcp_github_list --all"}}, std::nullopt},
      {json{{"command", "MCP_github_list"}}, std::nullopt},
      {json{{"command", "mcp_"}}, "mcp_"},
      {json{{"command", "'mcp_a b'"}}, std::nullopt},
      {json{{"command", 3}}, std::nullopt},
      {json::array(), std::nullopt},
      {json{{"command", "   "}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rt::direct_mcp_tool_from_shell_command(c.input), c.expected) << c.input;
}

TEST(ToolTimeLimits, ByExactName) {
  struct Case {
    const char* name;
    long seconds;
  } cases[] = {
      {"agent_send", 600},
      {"Agent_send", 300},
      {"agent_send ", 300},
      {"agent_sends", 300},
      {"mcp_resource_read", 90},
      {"mcp_github_list", 300},
      {"process_start", 30},
      {"process_poll", 30},
      {"process_write", 30},
      {"process_kill", 30},
      {"process_list", 30},
      {"process", 300},
      {"git_snapshot", 15},
      {"git_rollback", 60},
      {"workspace_action", 600},
      {"workspace_action_set", 30},
      {"workspace_actions_list", 30},
      {"", 300},
      {"document_extract", 180},
  };
  for (const auto& c : cases) EXPECT_EQ(rt::tool_execution_timeout(c.name).count(), c.seconds) << c.name;
}

}  // namespace
