// Sticky workflow commands on a real session saved to a real SQLite file and read back.
#include "kestovan/runtime/agent_loop/sticky_workflow.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "kestovan/runtime/audit/planner_metrics.hpp"
#include "kestovan/runtime/infer/infer_tool_patch.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::agent_loop {
namespace {

using json = nlohmann::json;
using test::run;

// The registry check cannot fail for the agent's own tools; this one stands for a failure.
class FailingPatch : public InferToolPatch {
 public:
  std::expected<std::vector<std::string>, std::string> default_patch_allowlist(
      std::span<const types::ToolDefinition>) const override {
    return std::unexpected(std::string("no registry"));
  }
};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class StickyWorkflowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    types::MemoryConfig config;
    config.max_connections = 2;
    auto m = memory::MemorySubstrate::open(dir.path() / "duskwell.db", config, 0.1f);
    ASSERT_TRUE(m) << m.error();
    memory = *m;
    auto s = memory->sessions().create_session(types::AgentId::generate());
    ASSERT_TRUE(s) << s.error();
    session = std::move(*s);
  }
  std::optional<json> stored() {
    auto loaded = memory->sessions().get_session(session.id);
    EXPECT_TRUE(loaded && *loaded);
    return (loaded && *loaded) ? (*loaded)->sticky_workflow : std::nullopt;
  }

  test::TempDir dir;
  std::shared_ptr<memory::MemorySubstrate> memory;
  memory::Session session;
  const InferToolPatch& patch = infer_tool_patch::registry_tool_patch();
  std::vector<types::ToolDefinition> tools = {{"file_read", "", json::object()}, {"shell_exec", "", json::object()}};
};

TEST_F(StickyWorkflowTest, OnThenOffAreSaved) {
  auto& counters = audit::planner_metrics::counters();
  auto enabled = counters.sticky_workflow_enabled_slash.load();
  auto cleared = counters.sticky_workflow_cleared_explicit.load();

  run(workflow_slash_sticky_commands(session, *memory, tools, "  /Sticky ON ", patch));
  auto on = stored();
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, json({{"enabled", true},
                       {"tool_names", {"file_read", "shell_exec"}},
                       {"reason", "slash_on"},
                       {"clear_on_plain_chat", false}}));
  EXPECT_FALSE(on->contains("expires_at_unix_ms"));
  EXPECT_EQ(counters.sticky_workflow_enabled_slash.load(), enabled + 1);

  run(workflow_slash_sticky_commands(session, *memory, tools, "/workflow clear", patch));
  EXPECT_FALSE(stored());
  EXPECT_EQ(counters.sticky_workflow_cleared_explicit.load(), cleared + 1);

  // Clearing again finds nothing: no save, no count.
  run(workflow_slash_sticky_commands(session, *memory, tools, "/sticky off", patch));
  EXPECT_EQ(counters.sticky_workflow_cleared_explicit.load(), cleared + 1);
}

TEST_F(StickyWorkflowTest, OnlyTheWholeCommandCounts) {
  run(workflow_slash_sticky_commands(session, *memory, tools, "/sticky on please", patch));
  EXPECT_FALSE(session.sticky_workflow);
  EXPECT_FALSE(stored());
  // A failed resolution pins an empty tool set.
  run(workflow_slash_sticky_commands(session, *memory, tools, "/workflow on", FailingPatch{}));
  EXPECT_EQ((*stored())["tool_names"], json::array());
}

TEST_F(StickyWorkflowTest, RefreshDropsExpiredAndUnreadableStates) {
  WorkflowStickyState state{true, {"file_read"}, std::string("api"), static_cast<std::uint64_t>(now_ms() - 1), true};
  session.sticky_workflow = base::to_json_value(state);
  refresh_session_sticky_workflow(session);
  EXPECT_FALSE(session.sticky_workflow);

  state.expires_at_unix_ms = static_cast<std::uint64_t>(now_ms() + 60000);
  session.sticky_workflow = base::to_json_value(state);
  refresh_session_sticky_workflow(session);
  ASSERT_TRUE(session.sticky_workflow);
  EXPECT_EQ(base::from_json_value<WorkflowStickyState>(*session.sticky_workflow).value(), state);

  // Missing members take their defaults; a value of another shape is dropped.
  session.sticky_workflow = json{{"enabled", true}};
  refresh_session_sticky_workflow(session);
  EXPECT_TRUE(session.sticky_workflow);
  for (const json& bad : {json("on"), json{{"enabled", "yes"}}, json::array({true, json::array()})}) {
    session.sticky_workflow = bad;
    refresh_session_sticky_workflow(session);
    EXPECT_FALSE(session.sticky_workflow) << bad;
  }
}

}  // namespace
}  // namespace kestovan::runtime::agent_loop
