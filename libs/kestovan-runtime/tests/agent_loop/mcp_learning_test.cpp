// MCP readiness context, learning from MCP tool results and the per-call telemetry line, over
// fakes of the MCP client side and the kernel.
#include "kestovan/runtime/agent_loop/mcp_learning.hpp"

#include <gtest/gtest.h>

#include "agent_loop/fakes.hpp"
#include "kestovan/base/crypto.hpp"
#include "support/async.hpp"

namespace kestovan::runtime::agent_loop {
namespace {

using json = nlohmann::json;
using test::run;

class FakeConnections : public McpConnections {
 public:
  McpReadinessSnapshot snapshot;
  int locks = 0;
  boost::asio::awaitable<McpReadinessSnapshot> readiness_and_policy_hint() override {
    ++locks;
    co_return snapshot;
  }
  std::string format_prompt_appendix(const McpReadinessReport& r, std::size_t max_bytes) const override {
    if (r.checks.empty()) return {};
    EXPECT_EQ(max_bytes, 1200u);
    return "## MCP readiness\n- " + std::to_string(r.checks.size()) + " checks";
  }
  json readiness_digest_json(const McpReadinessReport& r) const override {
    json ids = json::array();
    for (const auto& [id, ready] : r.checks) ids.push_back({id, ready});
    return {{"v", 1}, {"checks", ids}};
  }
};

class FakePlixCache : public PlixMcpSessionCache {
 public:
  PlixMcpChanges changes;
  std::vector<std::string> seen;
  PlixMcpChanges on_mcp_plix_tool_result(const types::SessionId&, std::string_view tool,
                                         std::string_view content) override {
    seen.push_back(std::string(tool) + "=" + std::string(content));
    return changes;
  }
  std::optional<std::string> format_capabilities_digest(const json& r) const override {
    return "PLIX capabilities: " + r.value("version", std::string("?"));
  }
  std::optional<std::string> format_recommended_next_tools_echo(const json& r) const override {
    return "Next: " + r["recommended_next_tools"].dump();
  }
  std::optional<std::string> format_wizard_hint(const json&) const override { return std::nullopt; }
  std::string content_sha16(std::string_view text) const override { return base::sha256_hex(text).substr(0, 16); }
};

class McpReadinessTest : public ::testing::Test {
 protected:
  fakes::FakeKernel kernel;
  fakes::FakeGraphWriter writer;
  FakeConnections connections;
  types::AgentId agent = types::AgentId::generate();

  void SetUp() override {
    connections.snapshot.report.checks = {{"repo_intel", true}, {"browser", false}};
    connections.snapshot.workspace_policy_hint = "PLIX workspace policy: fs root is the workspace.";
  }
};

TEST_F(McpReadinessTest, UnchangedDigestIsStoredOnce) {
  const std::string expected_prompt =
      "base\n\n## MCP readiness\n- 2 checks\n\nPLIX workspace policy: fs root is the workspace.";
  for (int turn = 0; turn < 2; ++turn) {
    std::string prompt = "base";
    run(append_mcp_readiness_context(prompt, &kernel, &writer, agent, connections, "proj-1"));
    EXPECT_EQ(prompt, expected_prompt) << turn;
  }
  EXPECT_EQ(kernel.stores(), 1);
  auto stored = kernel.kv.at("mcp_readiness_digest:" + agent.to_string());
  EXPECT_EQ(stored, connections.readiness_digest_json(connections.snapshot.report));
  auto facts = writer.facts();
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].text, "MCP readiness snapshot: " + stored.dump());
  EXPECT_EQ(facts[0].tags,
            (std::vector<std::string>{"readiness", "mcp", "planner", "readiness:browser", "readiness:repo_intel"}));
  EXPECT_EQ(facts[0].project_id, std::optional<std::string>("proj-1"));
  EXPECT_FLOAT_EQ(facts[0].confidence, 0.95f);

  // A changed report is stored and recorded again.
  connections.snapshot.report.checks["browser"] = true;
  std::string prompt;
  run(append_mcp_readiness_context(prompt, &kernel, &writer, agent, connections, std::nullopt));
  EXPECT_EQ(kernel.stores(), 2);
  EXPECT_EQ(writer.facts().size(), 2u);
}

TEST_F(McpReadinessTest, WithoutKernelOrWriterOnlyThePromptChanges) {
  std::string prompt = "base";
  run(append_mcp_readiness_context(prompt, nullptr, &writer, agent, connections, std::nullopt));
  EXPECT_NE(prompt, "base");
  EXPECT_TRUE(writer.facts().empty());

  // A failed read counts as changed; without a writer nothing is recorded.
  kernel.recall_fails = true;
  run(append_mcp_readiness_context(prompt, &kernel, nullptr, agent, connections, std::nullopt));
  EXPECT_EQ(kernel.stores(), 1);

  FakeConnections empty;
  std::string untouched = "base";
  run(append_mcp_readiness_context(untouched, nullptr, nullptr, agent, empty, std::nullopt));
  EXPECT_EQ(untouched, "base");
  EXPECT_EQ(empty.locks, 1);
}

class McpLearningTest : public ::testing::Test {
 protected:
  std::shared_ptr<fakes::FakeGraphWriter> writer = std::make_shared<fakes::FakeGraphWriter>();
  fakes::FakeRecorder recorder;
  FakePlixCache cache;
  memory::Session session = memory::Session::new_chat(types::SessionId::generate(), types::AgentId::generate());
  void SetUp() override {
    recorder.writer = writer;
    recorder.project_id = "proj";
  }
};

TEST_F(McpLearningTest, FailuresAreRecordedWithThePlixLabelWhereItApplies) {
  run(learning_mcp_plix_after_tool(recorder, session, "shell_exec", {"1", "exit 1", true}, cache));
  run(learning_mcp_plix_after_tool(recorder, session, "mcp_github_create_issue", {"2", "403", true}, cache));
  run(learning_mcp_plix_after_tool(recorder, session, "mcp_plix_plix_run", {"3", "E101", true}, cache));
  ASSERT_EQ(recorder.tool_failures.size(), 3u);
  EXPECT_FALSE(recorder.tool_failures[0].source);
  EXPECT_FALSE(recorder.tool_failures[1].source);
  EXPECT_EQ(recorder.tool_failures[2].source, std::optional<std::string>("plix"));
  EXPECT_EQ(recorder.tool_failures[2].mcp_tool, std::optional<std::string>("mcp_plix_plix_run"));
  EXPECT_TRUE(cache.seen.empty());  // failures never reach the session cache
}

TEST_F(McpLearningTest, ChangedPlixStateBecomesFacts) {
  cache.changes = {true, true, true};
  const std::string content = R"({"version":"2.1","recommended_next_tools":["mcp_plix_plix_validate"]})";
  run(learning_mcp_plix_after_tool(recorder, session, "mcp_plix_plix_capabilities", {"1", content, false}, cache));
  auto facts = writer->facts();
  ASSERT_EQ(facts.size(), 2u);  // capabilities and next tools; no wizard hint
  EXPECT_EQ(facts[0].text, "PLIX capabilities: 2.1");
  EXPECT_EQ(facts[0].tags, (std::vector<std::string>{"mcp:plix:capabilities", "v:" + cache.content_sha16(content)}));
  EXPECT_FLOAT_EQ(facts[0].confidence, 0.95f);
  EXPECT_EQ(facts[1].tags[0], "mcp:plix:recommended_next");
  EXPECT_EQ(facts[1].tags[1], "v:" + cache.content_sha16(facts[1].text));
  EXPECT_EQ(facts[1].project_id, std::optional<std::string>("proj"));
  EXPECT_FLOAT_EQ(facts[1].confidence, 0.9f);
}

TEST_F(McpLearningTest, NothingRecordedWithoutJsonChangesWriterOrPermission) {
  cache.changes = {true, false, false};
  run(learning_mcp_plix_after_tool(recorder, session, "mcp_plix_plix_capabilities", {"1", "not json", false}, cache));
  EXPECT_EQ(cache.seen.size(), 1u);  // the cache was still updated
  recorder.first_switch = true;
  run(learning_mcp_plix_after_tool(recorder, session, "mcp_plix_plix_capabilities", {"1", "{}", false}, cache));
  recorder.first_switch = false;
  recorder.writer.reset();
  run(learning_mcp_plix_after_tool(recorder, session, "mcp_plix_plix_capabilities", {"1", "{}", false}, cache));
  run(learning_mcp_plix_after_tool(recorder, session, "mcp_other_tool", {"1", "{}", false}, cache));
  EXPECT_TRUE(writer->facts().empty());
  EXPECT_EQ(cache.seen.size(), 3u);
}

TEST(McpToolOutcomeTelemetry, OneLinePerMcpCall) {
  fakes::FakeKernel kernel;
  record_mcp_tool_outcome_telemetry(&kernel, "mcp_plix_plix_run", false);
  record_mcp_tool_outcome_telemetry(&kernel, "mcp_plix_plix_run", true);
  record_mcp_tool_outcome_telemetry(&kernel, "mcp_", false);
  record_mcp_tool_outcome_telemetry(&kernel, "mcp_github_x", true);
  record_mcp_tool_outcome_telemetry(&kernel, "mcp", true);
  record_mcp_tool_outcome_telemetry(&kernel, "shell_exec", true);
  record_mcp_tool_outcome_telemetry(nullptr, "mcp_x", true);
  std::vector<std::string> keys;
  for (const auto& [file, line] : kernel.telemetry()) {
    EXPECT_EQ(file, "mcp_tool_outcomes.jsonl");
    EXPECT_EQ(line.size(), 1u);
    keys.push_back(line["tool_outcome_key"]);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"mcp_plix_ok", "mcp_plix_err", "mcp_other_ok", "mcp_other_err"}));
}

}  // namespace
}  // namespace kestovan::runtime::agent_loop
