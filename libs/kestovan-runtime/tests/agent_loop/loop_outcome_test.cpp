// Turn outcomes, vitals, the set-up helpers of a turn and the session turn delta.
#include "kestovan/runtime/agent_loop/loop_outcome.hpp"

#include <gtest/gtest.h>

#include "agent_loop/fakes.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/agent_loop/session_turn_delta.hpp"
#include "kestovan/runtime/context/prompt_builder.hpp"
#include "support/temp_dir.hpp"
#include "support/values.hpp"

namespace kestovan::runtime::agent_loop {
namespace {

using test::EnvGuard;
using types::ContentBlock;

TEST(TrajectoryOutcomeForAgentLoop, FixedMapping) {
  using O = AgentLoopOutcome;
  using T = TrajectoryOutcome;
  const std::pair<O, T> cases[] = {
      {O::Completed, T::Success},
      {O::Silent, T::Success},
      {O::PlannerCompleted, T::Success},
      {O::MaxContinuations, T::PartialSuccess},
      {O::MaxIterations, T::PartialSuccess},
      {O::BlockedByLoopGuard, T::Failure},
      {O::PlixAuthoringUnresolved, T::Failure},
      {O::FailedSafely, T::Aborted},
      {O::ProviderFailure, T::Aborted},
  };
  for (auto [o, t] : cases) EXPECT_EQ(trajectory_outcome_for_agent_loop(o), t) << static_cast<int>(o);
  EXPECT_EQ(base::enum_to_string(T::PartialSuccess), "partial_success");
}

class ClassifierStub : public VitalsClassifier {
 public:
  std::optional<CognitiveVitals> classify_from_text(std::string_view reply, std::size_t tools) const override {
    if (base::utf8::trim(reply).empty() && tools == 0) return std::nullopt;
    return CognitiveVitals{VitalsGate::Warn, "draft", 0.5f};
  }
};

TEST(TurnVitals, ReportedFirstThenClassified) {
  ClassifierStub classifier;
  CognitiveVitals reported{VitalsGate::Fail, "final", 0.25f, -1.5f, 0.7f, 12};
  EXPECT_EQ(select_turn_vitals(reported, "", 0, classifier), reported);
  auto classified = select_turn_vitals(std::nullopt, "Here is the answer.", 0, classifier);
  EXPECT_EQ(vitals_record_fields(classified), (VitalsRecordFields{"warn", "draft", 0.5f}));
  auto none = select_turn_vitals(std::nullopt, "  ", 0, classifier);
  EXPECT_FALSE(none);
  EXPECT_EQ(vitals_record_fields(none), VitalsRecordFields{});
}

TEST(TurnSetUp, UserMessageAndSessionGoalContext) {
  auto session = memory::Session::new_chat(types::SessionId::generate(), types::AgentId::generate());
  session.last_tool_activity_unix_ms = 1700000000000;
  fakes::FakeGates gates;
  gates.prior_before = "earlier question";
  gates.recent_activity = true;
  auto ctx = session_goal_turn_context(session, gates);
  EXPECT_EQ(ctx.last_tool_activity_unix_ms, std::optional<std::int64_t>(1700000000000));
  EXPECT_EQ(ctx.prior_user_text, std::optional<std::string>("earlier question"));
  EXPECT_TRUE(ctx.recent_tool_activity);

  push_turn_user_message(session, std::nullopt, "hello", std::nullopt);
  std::vector<ContentBlock> blocks = {ContentBlock::Text{"see image", std::nullopt},
                                      ContentBlock::Image{"image/png", "AAAA"}};
  push_turn_user_message(session, blocks, "ignored text", types::Visibility::LlmOnly);
  ASSERT_EQ(session.messages.size(), 2u);
  EXPECT_EQ(session.messages[0], types::Message::user("hello"));
  EXPECT_EQ(session.messages[1].content, types::MessageContent(blocks));
  EXPECT_EQ(session.messages[1].visibility, types::Visibility::LlmOnly);
  EXPECT_FALSE(session.messages[1].host_meta);
}

TEST(LoopTimeSystemPrompt, OnlyJsonTrueSkipsTheHostSections) {
  types::AgentManifest m;
  m.model.system_prompt = "You are terse.";
  std::string expanded = m.model.system_prompt;
  context::ensure_mandatory_host_anchor_sections(expanded);
  ASSERT_NE(expanded, m.model.system_prompt);
  EXPECT_EQ(loop_time_system_prompt_from_manifest(m), expanded);
  for (const nlohmann::json& v : {nlohmann::json("true"), nlohmann::json(1), nlohmann::json(false)}) {
    m.metadata["kernel_expanded_system_prompt_v1"] = v;
    EXPECT_EQ(loop_time_system_prompt_from_manifest(m), expanded) << v;
  }
  m.metadata["kernel_expanded_system_prompt_v1"] = true;
  EXPECT_EQ(loop_time_system_prompt_from_manifest(m), "You are terse.");
}

// ---- session turn delta ------------------------------------------------------------------

ContentBlock result(std::string tool, std::string content, bool error = false) {
  return ContentBlock::ToolResult{"id", std::move(tool), std::move(content), error};
}

std::string appended_text(const std::vector<ContentBlock>& blocks) {
  const auto* t = blocks.back().get_if<ContentBlock::Text>();
  return t ? t->text : std::string();
}

TEST(SessionTurnDelta, Switch) {
  for (auto [value, on] : std::initializer_list<std::pair<const char*, bool>>{
           {" YES ", true}, {"1", true}, {"on", true}, {"enabled", false}, {"2", false}, {"", false}}) {
    EnvGuard g("KESTOVAN_SESSION_TURN_DELTA", value);
    EXPECT_EQ(session_turn_delta_enabled(), on) << value;
  }
  EnvGuard unset("KESTOVAN_SESSION_TURN_DELTA", std::nullopt);
  EXPECT_FALSE(session_turn_delta_enabled());
  std::vector<ContentBlock> blocks = {result("file_read", "x")};
  maybe_append_session_turn_delta(blocks, std::nullopt);
  EXPECT_EQ(blocks.size(), 1u);
}

TEST(SessionTurnDelta, LinesOfTheRound) {
  EnvGuard on("KESTOVAN_SESSION_TURN_DELTA", "1");
  std::vector<ContentBlock> blocks = {
      result("file_read", "  first line  \r\nsecond"), result("shell_exec", "\nstarts with a newline", true),
      ContentBlock::Text{"a note", std::nullopt}, result("web_fetch", std::string(200, 'a') + "\u00e9")};
  maybe_append_session_turn_delta(blocks, std::nullopt);
  ASSERT_EQ(blocks.size(), 5u);
  EXPECT_EQ(appended_text(blocks),
            "[Session delta \u2014 tools this round]\n- **file_read**: first line\n- "
            "**shell_exec**: \n- **web_fetch**: " +
                std::string(160, 'a') + "\n");

  std::vector<ContentBlock> none = {ContentBlock::Text{"no results", std::nullopt}};
  maybe_append_session_turn_delta(none, std::nullopt);
  EXPECT_EQ(none.size(), 1u);
}

TEST(SessionTurnDelta, ManyResultsAndTheBudgetCap) {
  EnvGuard on("KESTOVAN_SESSION_TURN_DELTA", "true");
  std::vector<ContentBlock> thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back(result("t" + std::to_string(i), "ok"));
  maybe_append_session_turn_delta(thirty, std::nullopt);
  auto text = appended_text(thirty);
  EXPECT_NE(text.find("- **t23**: ok\n\u2026 and 6 more tool result(s)\n"), std::string::npos);
  EXPECT_EQ(text.find("t24"), std::string::npos);

  // W = 8000, C = 4.0: cap = min(16000, max(1600, 2048)) = 2048.
  std::vector<ContentBlock> big;
  for (int i = 0; i < 20; ++i) big.push_back(result("tool", std::string(150, 'b')));
  maybe_append_session_turn_delta(big, context::ContextBudget{8000, 4.0, 4.0});
  text = appended_text(big);
  const std::string note = "\n\n[Session delta truncated \u2014 budget cap 2048 chars]";
  ASSERT_TRUE(text.ends_with(note));
  EXPECT_EQ(text.size(), 1928u + note.size());

  // The cut moves back to a character boundary.
  std::vector<ContentBlock> wide;
  for (int i = 0; i < 20; ++i) wide.push_back(result("tool", test::repeat("\u00e9", 75)));
  maybe_append_session_turn_delta(wide, context::ContextBudget{8000, 4.0, 4.0});
  text = appended_text(wide);
  EXPECT_TRUE(base::utf8::is_valid(text));
  EXPECT_LE(text.size(), 1928u + note.size());
}

}  // namespace
}  // namespace kestovan::runtime::agent_loop
