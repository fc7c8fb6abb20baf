// Tool lanes, batches, denied tools in a batch and tool withholding for conversational turns.
#include "kestovan/runtime/agent_loop/agent_tool_round.hpp"

#include <gtest/gtest.h>

#include "agent_loop/fakes.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::agent_loop {
namespace {

using test::EnvGuard;

TEST(ClassifyLane, ExactNamesThenPrefixesThenWords) {
  struct C {
    const char* name;
    ToolLane lane;
  };
  const C cases[] = {
      {"file_read", ToolLane::ReadOnly},
      {"mcp_plix_plix_validate", ToolLane::ReadOnly},
      {"file_write", ToolLane::WorkspaceWrite},
      {"workspace_action", ToolLane::WorkspaceWrite},
      {"shell_exec", ToolLane::Process},
      {"process_list", ToolLane::Process},
      {"mcp_plix_plix_run", ToolLane::Outbound},
      {"channel_send", ToolLane::Outbound},
      {"agent_spawn", ToolLane::Outbound},
      {"email_send", ToolLane::Outbound},
      {"task_post", ToolLane::Outbound},
      {"event_publish", ToolLane::Outbound},
      {"send", ToolLane::Outbound},
      {"sent", ToolLane::ReadOnly},
      {"browser_click", ToolLane::ReadOnly},
      {"memory_store", ToolLane::ReadOnly},
      {"mcp_github_create_issue", ToolLane::ReadOnly},
      {"Shell_Exec", ToolLane::ReadOnly},  // names are case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(ToolRoundExecutor::classify_lane(c.name), c.lane) << c.name;
}

std::vector<types::ToolCall> calls_of(std::initializer_list<const char*> names) {
  std::vector<types::ToolCall> out;
  int i = 0;
  for (const char* n : names) out.push_back({std::to_string(i++), n, nlohmann::json::object()});
  return out;
}

std::vector<const types::ToolCall*> refs(const std::vector<types::ToolCall>& calls) {
  std::vector<const types::ToolCall*> out;
  for (const auto& c : calls) out.push_back(&c);
  return out;
}

TEST(OrderedBatches, ReadOnlyRunsShareABatch) {
  struct C {
    std::vector<types::ToolCall> calls;
    std::vector<ToolBatch> batches;
  };
  const C cases[] = {
      {calls_of({"file_read", "web_fetch", "file_write", "file_read", "memory_recall"}), {{0, 2}, {2, 3}, {3, 5}}},
      {calls_of({"channel_send", "channel_send"}), {{0, 1}, {1, 2}}},
      {calls_of({"shell_exec", "file_read"}), {{0, 1}, {1, 2}}},
      {calls_of({}), {}},
  };
  for (const auto& c : cases) {
    auto r = refs(c.calls);
    EXPECT_EQ(ToolRoundExecutor::ordered_batches(r), c.batches);
  }
}

TEST(BatchContainsCapabilityDeniedTool, Cases) {
  auto calls = calls_of({"file_read", "Bash", "channel_send", "process_start"});
  auto r = refs(calls);
  const std::vector<std::string> none;
  const std::vector<std::string> shell = {"shell_exec"};
  const std::vector<std::string> files = {"file_*"};
  EXPECT_FALSE(batch_contains_capability_denied_tool({0, 4}, r, none));   // no restriction
  EXPECT_FALSE(batch_contains_capability_denied_tool({0, 1}, r, shell));  // file_read is exempt
  EXPECT_FALSE(batch_contains_capability_denied_tool({1, 2}, r, shell));  // "Bash" is shell_exec
  EXPECT_TRUE(batch_contains_capability_denied_tool({1, 2}, r, files));
  EXPECT_TRUE(batch_contains_capability_denied_tool({2, 3}, r, shell));
  EXPECT_FALSE(batch_contains_capability_denied_tool({3, 4}, r, files));  // exempt as well
}

class HostStripTest : public ::testing::Test {
 protected:
  EnvGuard strip_switch{"TESSIK_DISABLE_HOST_CONVERSATION_TOOL_STRIP", std::nullopt};
  EnvGuard cooldown{"TESSIK_TOOL_CAPABILITY_COOLDOWN_SEC", std::nullopt};
  fakes::FakeGates gates;
  types::AgentManifest manifest;
  std::vector<types::Message> messages = {types::Message::user("thanks!")};
};

TEST_F(HostStripTest, GatesDecideWithTheRenderedTranscript) {
  gates.suppress = true;
  auto before = audit::planner_metrics::counters().host_conversation_tool_strips.load();
  EXPECT_TRUE(host_strip_tools_for_turn(manifest, messages, false, 0, gates));
  EXPECT_EQ(audit::planner_metrics::counters().host_conversation_tool_strips.load(), before + 1);
  EXPECT_EQ(gates.last_pairs, (ChatPairs{{"user", "thanks!"}}));
  EXPECT_FALSE(gates.last_override);

  manifest.metadata["suppress_tools_for_turn"] = false;
  EXPECT_FALSE(host_strip_tools_for_turn(manifest, messages, false, 0, gates));
  EXPECT_EQ(gates.last_override, std::optional<bool>(false));
  EXPECT_EQ(gates.last_pairs, (ChatPairs{{"user", "thanks!"}}));
}

TEST_F(HostStripTest, SwitchesThatKeepTheTools) {
  gates.suppress = true;
  {
    EnvGuard on("TESSIK_DISABLE_HOST_CONVERSATION_TOOL_STRIP", " TRUE ");
    EXPECT_FALSE(host_strip_tools_for_turn(manifest, messages, false, 0, gates));
    EXPECT_EQ(gates.suppress_calls, 0);
  }
  {
    EnvGuard other("TESSIK_DISABLE_HOST_CONVERSATION_TOOL_STRIP", "2");
    EXPECT_TRUE(host_strip_tools_for_turn(manifest, messages, false, 0, gates));
  }
  manifest.metadata["conversation_tool_gate"] = "OFF";
  EXPECT_FALSE(host_strip_tools_for_turn(manifest, messages, false, 0, gates));
  manifest.metadata["conversation_tool_gate"] = "off ";
  EXPECT_TRUE(host_strip_tools_for_turn(manifest, messages, false, 0, gates));
}

TEST_F(HostStripTest, RecentActivityWithinTheCooldownIsCounted) {
  auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto before = tool_round_counters().host_tool_capability_cooldown_kept_tools.load();
  EXPECT_FALSE(host_strip_tools_for_turn(manifest, messages, true, now_ms - 1000, gates));
  EXPECT_EQ(tool_round_counters().host_tool_capability_cooldown_kept_tools.load(), before + 1);
  // Long ago: outside the 900 s cooldown, nothing counted.
  EXPECT_FALSE(host_strip_tools_for_turn(manifest, messages, true, now_ms - 3600 * 1000, gates));
  EXPECT_EQ(tool_round_counters().host_tool_capability_cooldown_kept_tools.load(), before + 1);
}

TEST(ToolCapabilityCooldownSecs, ReadsTheVariable) {
  struct C {
    std::optional<std::string> value;
    std::uint64_t secs;
  };
  const C cases[] = {{std::nullopt, 900}, {" 60 ", 60}, {"+5", 5},    {"0", 0},
                     {"", 900},           {"-5", 900},  {"1e3", 900}, {"99999999999999999999999", 900}};
  for (const auto& c : cases) {
    EnvGuard g("TESSIK_TOOL_CAPABILITY_COOLDOWN_SEC", c.value);
    EXPECT_EQ(tool_capability_cooldown_secs(), c.secs) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace kestovan::runtime::agent_loop
