#include "kestovan/runtime/tools/tool_dispatch.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "kernel_handle_stub.hpp"
#include "kestovan/runtime/agent_loop/trajectory_turn.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"
#include "tools/recording_telemetry.hpp"

namespace {

namespace rt = kestovan::runtime::tools;
namespace kt = kestovan::types;
using nlohmann::json;

using GrantAnswer = std::expected<std::optional<kt::ApprovalScope>, std::string>;

struct PromptSeen {
  std::string agent, tool, summary;
  json request;
};

class PolicyKernel : public kestovan::test::StubKernelHandle {
 public:
  std::set<std::string, std::less<>> needs_approval;
  std::expected<bool, std::string> approval_answer = true;
  GrantAnswer grant_answer = std::optional<kt::ApprovalScope>();
  bool explicit_list = false;
  std::vector<PromptSeen> approvals, grants;

  bool requires_approval(std::string_view tool) override { return needs_approval.contains(tool); }
  boost::asio::awaitable<std::expected<bool, std::string>> request_approval(std::string agent, std::string tool,
                                                                            std::string summary,
                                                                            json request) override {
    approvals.push_back({agent, tool, summary, request});
    co_return approval_answer;
  }
  boost::asio::awaitable<GrantAnswer> request_tool_grant_approval(std::string agent, std::string tool, std::string,
                                                                  std::string summary, json request) override {
    grants.push_back({agent, tool, summary, request});
    co_return grant_answer;
  }
  bool approval_list_written_explicitly() override { return explicit_list; }
};

class FakeMcp : public rt::McpConnection {
 public:
  std::string name = "demo";
  rt::ToolOutcome answer = std::string("mcp ok");
  std::vector<kt::ToolDefinition> listed;
  std::vector<std::pair<std::string, json>> calls;
  std::string server_name() const override { return name; }
  std::vector<kt::ToolDefinition> tools() const override { return listed; }
  boost::asio::awaitable<rt::ToolOutcome> call_tool(std::string tool, json arguments) override {
    calls.emplace_back(tool, arguments);
    co_return answer;
  }
  boost::asio::awaitable<std::optional<std::string>> maybe_refresh_connection() override { co_return std::nullopt; }
  void touch() override {}
  boost::asio::awaitable<std::expected<std::vector<rt::McpResourceItem>, std::string>> read_resource(
      std::string) override {
    co_return std::vector<rt::McpResourceItem>{};
  }
};

std::shared_ptr<rt::McpConnectionList> list_of(std::vector<std::shared_ptr<rt::McpConnection>> connections) {
  return std::make_shared<rt::McpConnectionList>(std::move(connections));
}

class FakeSkills : public rt::SkillRegistry {
 public:
  std::vector<std::string> ran;
  bool provides_tool(std::string_view name) const override { return name == "MCP_shout" || name == "skill_echo"; }
  boost::asio::awaitable<rt::ToolOutcome> run_tool(std::string name, const json&) override {
    ran.push_back(name);
    co_return std::string("skill ran");
  }
};

class EventLog : public rt::ToolCallObserver {
 public:
  std::vector<std::string> events;
  void tool_started(std::string_view, std::string_view name, const json&) override {
    events.push_back("start " + std::string(name));
  }
  void grant_requested(std::string_view, std::string_view name, std::string_view) override {
    events.push_back("grant? " + std::string(name));
  }
  void grant_decided(std::string_view, std::string_view name, bool granted) override {
    events.push_back(std::string(granted ? "granted " : "refused ") + std::string(name));
  }
  void approval_gate(std::string_view, std::string_view name, std::string_view) override {
    events.push_back("gate " + std::string(name));
  }
  void tool_finished(const kt::ToolResult& r, std::string_view name, std::optional<std::size_t>,
                     std::chrono::steady_clock::time_point) override {
    events.push_back(std::string(r.is_error ? "error " : "done ") + std::string(name));
  }
};

struct Counts {
  std::uint64_t mismatch, granted, denied;
  static Counts now() {
    auto& c = rt::tool_policy_counters();
    return {c.host_tool_patch_mismatch_denials.load(), c.host_tool_allow_once_granted.load(),
            c.host_tool_allow_once_denied.load()};
  }
  Counts since(const Counts& before) const {
    return {mismatch - before.mismatch, granted - before.granted, denied - before.denied};
  }
};

class DispatchTest : public ::testing::Test {
 protected:
  PolicyKernel kernel;
  std::shared_ptr<FakeMcp> mcp = std::make_shared<FakeMcp>();
  std::shared_ptr<FakeMcp> plix = std::make_shared<FakeMcp>();
  std::shared_ptr<rt::GrantStore> grants = std::make_shared<rt::GrantStore>();
  EventLog observer;
  rt::DispatchContext ctx;

  void SetUp() override {
    ctx.kernel = &kernel;
    plix->name = "plix";
    ctx.mcp_connections = list_of({mcp, plix});
    ctx.grant_store = grants;
    ctx.observer = &observer;
    ctx.caller_agent_id = "agent-1";
  }
  kt::ToolResult call(const std::string& name, const json& input = json::object(), const std::string& id = "t1") {
    return kestovan::test::run(rt::execute_tool_with_trajectory(id, name, input, ctx));
  }
};

const std::string kMismatch =
    rt::tool_patch_mismatch_json("mcp_demo_echo", "tool not in allowed_tools capability list");
const std::string kDenied =
    "Execution denied: 'mcp_demo_echo' requires human approval and was denied or timed out. The operation was not "
    "performed.";

TEST_F(DispatchTest, CapabilityRefusalAndAllowOnceOutcomes) {
  struct Case {
    const char* label;
    GrantAnswer answer;
    bool first_ok;
    std::size_t requests_after_two_calls;
    Counts counted;  // over the first call only
  } cases[] = {
      {"grant once", std::optional(kt::ApprovalScope::OnceOnly), true, 2, {0, 1, 0}},
      {"grant for the turn", std::optional(kt::ApprovalScope::SessionTurn), true, 1, {0, 1, 0}},
      {"deny", std::optional<kt::ApprovalScope>(), false, 2, {1, 0, 1}},
      {"time out", std::optional<kt::ApprovalScope>(), false, 2, {1, 0, 1}},
      {"error", std::unexpected(std::string("approval store down")), false, 2, {1, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    kernel.grants.clear();
    grants->grants.clear();
    mcp->calls.clear();
    observer.events.clear();
    kernel.grant_answer = c.answer;
    ctx.allowed_tools = std::vector<std::string>{"file_read"};

    const auto before = Counts::now();
    auto first = call("mcp_demo_echo", json{{"q", 1}});
    const auto counted = Counts::now().since(before);
    EXPECT_EQ(counted.mismatch, c.counted.mismatch);
    EXPECT_EQ(counted.granted, c.counted.granted);
    EXPECT_EQ(counted.denied, c.counted.denied);
    EXPECT_EQ(first.tool_use_id, "t1");
    EXPECT_EQ(first.is_error, !c.first_ok);
    EXPECT_EQ(first.content, c.first_ok ? "mcp ok" : kMismatch);
    EXPECT_EQ(mcp->calls.size(), c.first_ok ? 1u : 0u);
    const std::vector<std::string> expected_events = {
        "start mcp_demo_echo", "grant? mcp_demo_echo",
        std::string(c.first_ok ? "granted" : "refused") + " mcp_demo_echo",
        std::string(c.first_ok ? "done" : "error") + " mcp_demo_echo"};
    EXPECT_EQ(observer.events, expected_events);
    ASSERT_EQ(kernel.grants.size(), 1u);
    EXPECT_EQ(kernel.grants[0].agent, "agent-1");
    EXPECT_EQ(kernel.grants[0].summary, R"(mcp_demo_echo: {"q":1})");

    call("mcp_demo_echo", json{{"q", 2}}, "t2");
    EXPECT_EQ(kernel.grants.size(), c.requests_after_two_calls);
  }
}

TEST_F(DispatchTest, CapabilityRefusalWithoutAskingWhenNothingToAsk) {
  ctx.allowed_tools = std::vector<std::string>{};
  const auto before = Counts::now();
  // Not resolvable: refused at once, no prompt.
  auto unknown = call("made_up_tool");
  EXPECT_EQ(unknown.content, rt::tool_patch_mismatch_json("made_up_tool", "tool not in allowed_tools capability list"));
  // Resolvable but no grant store: refused at once too.
  ctx.grant_store.reset();
  EXPECT_EQ(call("mcp_demo_echo").content, kMismatch);
  EXPECT_TRUE(kernel.grants.empty());
  EXPECT_EQ(Counts::now().since(before).mismatch, 2u);
  EXPECT_EQ(observer.events.back(), "error mcp_demo_echo");
  // An exempt tool passes an empty list.
  EXPECT_FALSE(call("mcp_plix_check").content.starts_with("{"));
}

TEST_F(DispatchTest, AGrantStillFacesTheApprovalPrompt) {
  ctx.allowed_tools = std::vector<std::string>{};
  kernel.grant_answer = std::optional(kt::ApprovalScope::OnceOnly);
  kernel.needs_approval = {"mcp_demo_echo"};
  kernel.approval_answer = false;
  const auto before = Counts::now();
  auto result = call("mcp_demo_echo");
  EXPECT_EQ(result.content, kDenied);
  EXPECT_EQ(Counts::now().since(before).granted, 1u);
  EXPECT_EQ(observer.events,
            (std::vector<std::string>{"start mcp_demo_echo", "grant? mcp_demo_echo", "granted mcp_demo_echo",
                                      "gate mcp_demo_echo", "error mcp_demo_echo"}));
  EXPECT_TRUE(mcp->calls.empty());
}

TEST_F(DispatchTest, HumanApprovalOutcomes) {
  kernel.needs_approval = {"mcp_demo_echo"};
  struct Case {
    std::expected<bool, std::string> answer;
    std::string content;
    bool is_error;
  } cases[] = {
      {true, "mcp ok", false},
      {false, kDenied, true},
      {std::unexpected(std::string("queue full")), "Approval system error: queue full", true},
  };
  for (const auto& c : cases) {
    kernel.approval_answer = c.answer;
    auto result = call("mcp_demo_echo");
    EXPECT_EQ(result.content, c.content);
    EXPECT_EQ(result.is_error, c.is_error);
  }
  EXPECT_EQ(kernel.approvals.size(), 3u);
  EXPECT_EQ(mcp->calls.size(), 1u);
}

TEST_F(DispatchTest, ApprovalSummaryIsCutVisiblyAndTheRequestCarriesTheWholeInput) {
  kernel.needs_approval = {"mcp_demo_echo"};
  const json input = {{"text", std::string(300, 'a')}};
  call("mcp_demo_echo", input);
  ASSERT_EQ(kernel.approvals.size(), 1u);
  const auto& seen = kernel.approvals[0];
  const std::string compact = input.dump();
  EXPECT_TRUE(seen.summary.starts_with("mcp_demo_echo: " + compact.substr(0, 200) + "…"));
  EXPECT_NE(seen.summary.find(std::to_string(compact.size() - 200) + " of " + std::to_string(compact.size())),
            std::string::npos);
  EXPECT_EQ(seen.request.at("tool_input"), input);
  EXPECT_EQ(rt::approval_summary("x", json{{"a", 1}}), R"(x: {"a":1})");
}

TEST_F(DispatchTest, GitRollbackIsAlwaysAskedAndRefusedWithoutAKernel) {
  kernel.approval_answer = false;
  auto asked = call("git_rollback");
  EXPECT_EQ(kernel.approvals.size(), 1u);
  EXPECT_TRUE(asked.content.starts_with("Execution denied: 'git_rollback'"));
  ctx.kernel = nullptr;
  auto alone = call("git_rollback");
  EXPECT_TRUE(alone.is_error);
  EXPECT_TRUE(alone.content.starts_with("Execution denied: 'git_rollback'"));
}

TEST_F(DispatchTest, ShellApprovalBypassAndShellChecks) {
  kernel.needs_approval = {"shell_exec"};
  kernel.approval_answer = false;
  kt::ExecPolicy full;
  full.mode = kt::ExecSecurityMode::Full;
  kt::ExecPolicy star;
  star.mode = kt::ExecSecurityMode::Allowlist;
  star.allowed_commands = {"*"};
  kt::ExecPolicy deny;
  deny.mode = kt::ExecSecurityMode::Deny;
  struct Case {
    const char* label;
    std::optional<kt::ExecPolicy> policy;
    bool explicit_list;
    const char* command;
    std::size_t prompts;
    std::string starts;
  } cases[] = {
      {"allowlist * skips approval, still checks", star, false, "ls | sh", 0,
       "shell_exec blocked: command contains pipe operator."},
      {"explicit list holds under full", full, true, "ls", 1, "Execution denied: 'shell_exec'"},
      {"explicit list holds under allowlist *", star, true, "ls", 1, "Execution denied: 'shell_exec'"},
      {"no policy asks", std::nullopt, false, "ls", 1, "Execution denied: 'shell_exec'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    kernel.approvals.clear();
    kernel.explicit_list = c.explicit_list;
    ctx.exec_policy = c.policy;
    auto result = call("shell_exec", json{{"command", c.command}});
    EXPECT_EQ(kernel.approvals.size(), c.prompts);
    EXPECT_TRUE(result.is_error);
    EXPECT_TRUE(result.content.starts_with(c.starts)) << result.content;
  }

  kernel.needs_approval.clear();
  struct Check {
    std::optional<kt::ExecPolicy> policy;
    const char* command;
    std::string starts;
  } checks[] = {
      {deny, "ls | sh", "shell_exec blocked: command contains pipe operator."},
      {deny, "ls", "shell_exec blocked: "},
      {std::nullopt, "curl http://x.test", "Taint violation: taint violation: label 'ExternalNetwork'"},
  };
  for (const auto& c : checks) {
    ctx.exec_policy = c.policy;
    auto result = call("shell_exec", json{{"command", c.command}});
    EXPECT_TRUE(result.is_error);
    EXPECT_TRUE(result.content.starts_with(c.starts)) << result.content;
  }
  ctx.exec_policy = deny;
  EXPECT_NE(call("shell_exec", json{{"command", "ls"}}).content.find("Current exec_policy.mode = 'Deny'"),
            std::string::npos);
}

TEST_F(DispatchTest, FetchUrlsAreTaintCheckedBeforeTheirFamily) {
  for (const char* tool : {"web_fetch", "browser_navigate"}) {
    auto result = call(tool, json{{"url", "https://x.test/?token=abc"}});
    EXPECT_TRUE(result.content.starts_with("Taint violation: taint violation: label 'Secret'")) << tool;
  }
}

TEST_F(DispatchTest, ShellCommandNamingAnMcpToolIsReRouted) {
  // Only an exact entry admits the re-routed tool; a pattern does not.
  ctx.allowed_tools = std::vector<std::string>{"mcp_plix_*", "shell_exec"};
  auto refused = call("shell_exec", json{{"command", " mcp_plix_check "}});
  EXPECT_EQ(refused.content,
            rt::tool_patch_mismatch_json("mcp_plix_check", "auto-routed MCP tool not in allowed_tools"));
  EXPECT_TRUE(plix->calls.empty());

  ctx.allowed_tools = std::vector<std::string>{"mcp_plix_check"};
  plix->answer = std::string(R"({"ok":false,"error":"parse"})");
  auto promoted = call("shell_exec", json{{"command", "'mcp_plix_check'"}});
  ASSERT_EQ(plix->calls.size(), 1u);
  EXPECT_EQ(plix->calls[0].first, "mcp_plix_check");
  EXPECT_EQ(plix->calls[0].second, json::object());
  EXPECT_TRUE(promoted.is_error);
  EXPECT_EQ(promoted.content, rt::plix_mcp_soft_failure_message("mcp_plix_check", R"({"ok":false,"error":"parse"})"));

  // The MCP tool's own approval applies, and full shell access does not spare it.
  kt::ExecPolicy full;
  full.mode = kt::ExecSecurityMode::Full;
  ctx.exec_policy = full;
  kernel.needs_approval = {"mcp_plix_check"};
  kernel.approval_answer = false;
  auto denied = call("shell_exec", json{{"command", "mcp_plix_check"}});
  EXPECT_TRUE(denied.content.starts_with("Execution denied: 'mcp_plix_check'"));
  EXPECT_EQ(plix->calls.size(), 1u);
}

TEST_F(DispatchTest, RoutingFallbacks) {
  FakeSkills skills;
  ctx.skill_registry = &skills;
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      // Without the kernel's web engines the fallback search answers (here: no query given).
      {"web_search", "Error: Missing 'query' parameter"},
      {"WebSearch", "Error: Missing 'query' parameter"},  // alias normalised first
      {"mcp_demo_echo", "mcp ok"},
      {"MCP_shout", "skill ran"},
      {"skill_echo", "skill ran"},
      {"made_up", "Error: Unknown tool: made_up"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.name).content, c.content) << c.name;
  EXPECT_EQ(skills.ran, (std::vector<std::string>{"MCP_shout", "skill_echo"}));
  ctx.skill_registry = nullptr;
  EXPECT_EQ(call("skill_echo").content, "Error: Unknown tool: skill_echo");
  ctx.mcp_connections.reset();
  EXPECT_TRUE(call("mcp_demo_echo").is_error);
}

TEST_F(DispatchTest, BuiltinNamesReachTheirFamilyBodies) {
  kestovan::test::TempDir dir;
  ctx.workspace_root = dir.path();
  auto written = call("file_write", json{{"path", "note.txt"}, {"content", "hello"}});
  EXPECT_FALSE(written.is_error) << written.content;
  std::ifstream in(dir / "note.txt");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "hello");
  auto read = call("file_read", json{{"path", "note.txt"}});
  EXPECT_NE(read.content.find("hello"), std::string::npos);
  EXPECT_FALSE(call("workspace_actions_list").content.starts_with("Error: Tool"));
}

// Every fixed name of the built families reaches its own body, which answers from the inputs
// its row hands it: no workspace, process manager or docker settings here, then a workspace.
TEST_F(DispatchTest, EveryBuiltinNameReachesItsFamilyWithItsRowsInputs) {
  struct Row {
    const char* name;
    json input;
    std::string content;
  } rows[] = {
      {"shell_exec", json::object(), "Error: Missing 'command' parameter"},
      {"docker_exec", json{{"command", "ls"}}, "Error: Docker sandbox not configured"},
      {"process_start", json{{"command", "ls"}}, "Error: Process manager not available"},
      {"process_poll", json{{"process_id", "p"}}, "Error: Process manager not available"},
      {"process_write", json{{"process_id", "p"}}, "Error: Process manager not available"},
      {"process_kill", json{{"process_id", "p"}}, "Error: Process manager not available"},
      {"process_list", json::object(), "Error: Process manager not available"},
      {"apply_patch", json{{"patch", "x"}}, "Error: apply_patch requires a workspace root"},
      {"workspace_actions_list", json::object(), "Error: workspace_actions_list: workspace_root is required"},
      {"workspace_action_set", json::object(), "Error: workspace_action_set: workspace_root is required"},
      {"workspace_action_delete", json::object(), "Error: workspace_action_delete: workspace_root is required"},
      {"workspace_action", json::object(), "Error: workspace_action: workspace_root is required"},
      {"mcp_resource_read", json{{"mcp_server", "demo"}, {"uri", "file:///x"}}, ""},
  };
  ctx.mcp_connections.reset();
  rows[12].content = "Error: MCP is not available in this context";
  for (const auto& r : rows) EXPECT_EQ(call(r.name, r.input).content, r.content) << r.name;

  kestovan::test::TempDir dir;
  ctx.workspace_root = dir.path();
  EXPECT_EQ(call("apply_patch", json{{"patch", "x"}}).content, "Error: Missing '*** Begin Patch' marker");
  EXPECT_EQ(call("workspace_action_delete", json::object()).content,
            "Error: workspace_action_delete: missing required `action` parameter");
  EXPECT_EQ(call("file_list", json{{"path", "."}}).is_error, false);
}

// Every way through the policy is bracketed by a start and an end event, refusals included,
// with the policy's own events between, and leaves its step in the call's trajectory slot.
TEST_F(DispatchTest, TelemetryAndTrajectoryOfEachWay) {
  struct Way {
    const char* label;
    GrantAnswer grant;
    bool approve;
    std::vector<std::string> events;
  } ways[] = {
      {"allow once denied",
       std::optional<kt::ApprovalScope>(),
       true,
       {"tool_start", "tool_grant_request", "tool_grant_outcome", "tool_end"}},
      {"allow once granted, then approval denied",
       std::optional(kt::ApprovalScope::OnceOnly),
       false,
       {"tool_start", "tool_grant_request", "tool_grant_outcome", "approval_gate", "tool_end"}},
      {"in the list, approved and run",
       std::optional<kt::ApprovalScope>(),
       true,
       {"tool_start", "approval_gate", "tool_end"}},
  };
  kernel.needs_approval = {"mcp_demo_echo"};
  for (const auto& w : ways) {
    SCOPED_TRACE(w.label);
    kestovan::test::RecordingRun run;
    auto buffer = kestovan::runtime::agent_loop::TrajectoryTurnBuffer::create(2);
    grants->grants.clear();
    kernel.grant_answer = w.grant;
    kernel.approval_answer = w.approve;
    ctx.allowed_tools = std::vector<std::string>{std::string(w.events.size() == 3 ? "mcp_demo_echo" : "file_read")};
    ctx.telemetry = &run;
    ctx.trajectory = buffer;
    ctx.trajectory_slot = 1;
    const json input = {{"q", 1}};
    auto result = call("mcp_demo_echo", input, "id-7");
    EXPECT_EQ(run.names(), w.events);
    EXPECT_EQ(run.events.front().second,
              (json{{"tool_use_id", "id-7"}, {"tool_name", "mcp_demo_echo"}, {"input", input}}));
    const json& end = run.events.back().second;
    EXPECT_EQ(end["is_error"], result.is_error);
    EXPECT_EQ(end["content_preview"], result.content);
    EXPECT_EQ(end["content_truncated"], false);
    if (w.events.size() == 5) {
      EXPECT_EQ(run.events[2].second["granted"], true);
      EXPECT_EQ(run.events[3].second["phase"], "requires_approval");
    }
    // The step fills this call's own slot; the round is complete once slot 0 is filled too.
    EXPECT_FALSE(buffer->take_steps_if_complete());
    const kt::ToolResult other{"id-0", "fine", false};
    kestovan::runtime::agent_loop::record_trajectory_tool_step(buffer.get(), 0, "file_read", "id-0",
                                                               std::chrono::steady_clock::now(), other);
    auto steps = buffer->take_steps_if_complete();
    ASSERT_TRUE(steps && steps->size() == 2);
    EXPECT_EQ((*steps)[0].step_id, "s_0_id-0");
    EXPECT_EQ((*steps)[1].step_id, "s_1_id-7");
    EXPECT_EQ((*steps)[1].operation, "mcp_demo_echo");
    EXPECT_EQ((*steps)[1].success, !result.is_error);
    EXPECT_EQ((*steps)[1].error.has_value(), result.is_error);
  }
  // Without a buffer (the plan executor, the MCP endpoint) the events still come.
  kestovan::test::RecordingRun run;
  ctx.telemetry = &run;
  ctx.trajectory.reset();
  ctx.allowed_tools.reset();
  kernel.approval_answer = true;
  call("mcp_demo_echo");
  EXPECT_EQ(run.names(), (std::vector<std::string>{"tool_start", "approval_gate", "tool_end"}));
}

TEST(ToolDispatcher, ServesTheLoopsInterface) {
  PolicyKernel kernel;
  auto mcp = std::make_shared<FakeMcp>();
  rt::ToolDispatcher dispatcher(rt::ToolDispatcher::Services{.mcp_connections = list_of({mcp})});
  kestovan::runtime::agent_loop::ToolCallContext context;
  context.kernel = &kernel;
  context.caller_agent_id = "agent-7";
  context.allowed_tools = {"file_read"};
  context.one_time_grants = std::make_shared<rt::GrantStore>();
  kernel.grant_answer = std::optional(kt::ApprovalScope::SessionTurn);
  kt::ToolCall call{.id = "c1", .name = "mcp_demo_echo", .input = json::object()};
  auto result = kestovan::test::run(dispatcher.execute(call, context));
  EXPECT_EQ(result, (kt::ToolResult{.tool_use_id = "c1", .content = "mcp ok", .is_error = false}));
  EXPECT_TRUE(rt::store_has_active_grant(*context.one_time_grants, "mcp_demo_echo"));
  EXPECT_EQ(kernel.grants.at(0).agent, "agent-7");
  EXPECT_EQ(dispatcher.tool_execution_timeout("agent_send"), std::chrono::seconds(600));
}

}  // namespace
