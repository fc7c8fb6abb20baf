#include "kestovan/runtime/audit/conversation_tool_host.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::audit::conversation_tool_host {
namespace {

using types::ContentBlock;
using types::Message;
using types::Role;

Message with_blocks(Role role, std::vector<ContentBlock> blocks) {
  Message m = role == Role::User ? Message::user("") : Message::assistant("");
  m.content.value = types::MessageContent::Blocks(std::move(blocks));
  return m;
}
const Message kUser = Message::user("hi");
const Message kPlain = Message::assistant("sure");
const Message kCall =
    with_blocks(Role::Assistant, {ContentBlock::ToolUse{"c1", "file_read", nlohmann::json::object(), std::nullopt}});

TEST(ConversationToolHost, TranscriptWalk) {
  struct Case {
    const char* name;
    std::vector<Message> messages;  // oldest first
    bool activity;
  };
  const std::vector<Case> cases = {
      {"empty", {}, false},
      {"tool call between the two newest users", {kUser, kCall, kUser}, true},
      {"stops at the second user", {kUser, kCall, kUser, kPlain, kUser}, false},
      {"after the newest user", {kUser, kPlain, kUser, kCall}, true},
      {"tool result block",
       {kUser, with_blocks(Role::Assistant, {ContentBlock::ToolResult{"c1", "t", "x", false}})},
       true},
      {"text marker, any case", {kUser, Message::assistant("see TOOL_RESULT above")}, true},
      {"json marker", {kUser, Message::assistant(R"(raw {"type":"tool_use"} text)")}, true},
      {"spaced json is no marker", {kUser, Message::assistant(R"({"type": "tool_use"})")}, false},
      {"tool block on a user message is a boundary", {kCall, with_blocks(Role::User, {}), kUser}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(session_transcript_recent_tool_activity(c.messages), c.activity) << c.name;
}

TEST(ConversationToolHost, PreviousUserTextBeforeAndAfterAppend) {
  memory::Session s;
  EXPECT_EQ(prior_user_text_for_conversation_latch_after_append(s), std::nullopt);
  EXPECT_EQ(prior_user_text_for_conversation_latch_before_append(s), std::nullopt);
  s.messages = {Message::user("text A"), kPlain, Message::user("text B")};
  EXPECT_EQ(prior_user_text_for_conversation_latch_after_append(s), "text A");
  EXPECT_EQ(prior_user_text_for_conversation_latch_before_append(s), "text B");
  // Blank bodies: the after-append walk tries older ones, the before-append one gives up.
  s.messages = {Message::user("older"), Message::user("  "), kPlain, Message::user("new")};
  EXPECT_EQ(prior_user_text_for_conversation_latch_after_append(s), "older");
  s.messages = {Message::user("older"), kPlain, Message::user(" \n ")};
  EXPECT_EQ(prior_user_text_for_conversation_latch_before_append(s), std::nullopt);
}

TEST(ConversationToolHost, ManifestReadersAndTheHostSwitch) {
  struct Case {
    const char* name;
    nlohmann::json suppress;  // null: key absent
    nlohmann::json gate;
    std::optional<bool> override_value;
    bool gate_off;
  };
  const std::vector<Case> cases = {
      {"nothing", nullptr, nullptr, std::nullopt, false},
      {"true", true, "OFF", true, true},
      {"false", false, "Off", false, true},
      {"string is no boolean", "true", "offline", std::nullopt, false},
      {"number", 1, 0, std::nullopt, false},
  };
  test::EnvGuard on("TESSIK_HOST_CONVERSATION_TOOL_GATE", " Yes ");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    types::AgentManifest m;
    if (!c.suppress.is_null()) m.metadata["suppress_tools_for_turn"] = c.suppress;
    if (!c.gate.is_null()) m.metadata["conversation_tool_gate"] = c.gate;
    EXPECT_EQ(manifest_suppress_tools_for_turn(m.metadata), c.override_value);
    EXPECT_EQ(manifest_conversation_tool_gate_off(m.metadata), c.gate_off);
    EXPECT_EQ(host_conversation_tool_gate_effective(m), !c.gate_off);
  }
  test::EnvGuard unset("TESSIK_HOST_CONVERSATION_TOOL_GATE", std::nullopt);
  EXPECT_FALSE(host_conversation_tool_gate_effective(types::AgentManifest{}));
  test::EnvGuard other("TESSIK_HOST_CONVERSATION_TOOL_GATE", "2");
  EXPECT_FALSE(host_conversation_tool_gate_effective(types::AgentManifest{}));
}

TEST(ConversationToolHost, TheGateFollowsTheOverrideThenTheDetector) {
  EXPECT_EQ(conversation_pairs("now", std::string_view("  ")), (agent_loop::ChatPairs{{"user", "now"}}));
  EXPECT_EQ(conversation_pairs(" now ", std::string_view(" before ")),
            (agent_loop::ChatPairs{{"user", "before"}, {"user", " now "}}));

  types::AgentManifest work;
  work.metadata["suppress_tools_for_turn"] = true;
  EXPECT_TRUE(conversation_only_planner_gate("please refactor the build", std::nullopt, work, 1700000000000, true));
  work.metadata["suppress_tools_for_turn"] = false;
  EXPECT_FALSE(conversation_only_planner_gate("thanks!", std::nullopt, work, std::nullopt, false));

  test::EnvGuard detection("TESSIK_DISABLE_CONVERSATION_DETECTION", std::nullopt);
  test::EnvGuard cooldown("TESSIK_TOOL_CAPABILITY_COOLDOWN_SEC", std::nullopt);
  const ConversationToolHost& gates = conversation_gates();
  memory::Session s;
  // Small talk loses its tools; work, recent tool use and a fresh last activity keep them.
  EXPECT_TRUE(gates.conversation_only_planner_gate("thanks!", std::nullopt, types::AgentManifest{}, s, false));
  EXPECT_FALSE(
      gates.conversation_only_planner_gate("please fix the build", std::nullopt, types::AgentManifest{}, s, false));
  EXPECT_FALSE(gates.conversation_only_planner_gate("thanks!", std::nullopt, types::AgentManifest{}, s, true));
  EXPECT_TRUE(gates.conversation_suppress_tools_gated({{"user", "hi"}}, std::nullopt, false, 0, false));
  EXPECT_FALSE(gates.conversation_suppress_tools_gated({{"user", "fix the test"}, {"user", "go ahead"}}, std::nullopt,
                                                       false, 0, false));
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_FALSE(gates.conversation_suppress_tools_gated({{"user", "hi"}}, std::nullopt, true, now_ms - 1000, false));

  // The detector is handed only the roles it reads, matched in any case; a system prompt that
  // names tools decides nothing.
  const struct {
    agent_loop::ChatPairs pairs;
    bool suppress;
  } roles[] = {
      {{{"system", "[tool_use] tool_result"}, {"user", "hi"}}, true},
      {{{"ASSISTANT", "tool_result: 3 files"}, {"user", "hi"}}, false},
      {{{"Tool", "3 files"}, {"user", "hi"}}, false},
      {{{"user", "fix the test"}, {"System", "notes"}, {"user", "go ahead"}}, false},
      {{{"system", "fix the test"}, {"user", "go ahead"}}, true},
  };
  for (const auto& c : roles)
    EXPECT_EQ(gates.conversation_suppress_tools_gated(c.pairs, std::nullopt, false, 0, false), c.suppress)
        << c.pairs.front().first;
}

}  // namespace
}  // namespace kestovan::runtime::audit::conversation_tool_host
