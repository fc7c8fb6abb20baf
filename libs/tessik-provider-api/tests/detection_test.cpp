#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "tessik/provider_api/conversation_detection.hpp"
#include "tessik/provider_api/mission_intent_detection.hpp"
#include "tessik/provider_api/session_goal_latch.hpp"

namespace tessik::provider_api {
namespace {

using kestovan::test::EnvGuard;

std::string words(int n, const std::string& word = "word") {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + word;
  return out;
}

TEST(ActionIntent, Signals) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {words(12), false},
      {words(13), true},
      {"AAPL price?", true},
      {"Need a stock photo with a price tag", false},
      {"a stock photo, and fix it", true},
      {"weather tomorrow", true},
      {"weather", false},
      {"look at ~/notes", true},
      {"see https://example.com", true},
      {"the `x` thing", true},
      {"C:\\dir", true},
      {"about the .plix file", true},
      {"Fix!", true},
      {"fixes", false},
      {"thanks so much", false},
      {"what's next", true},
      {"Übersetze: READ", true},
      {"hello there", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(has_action_intent(text), want) << text;
}

TEST(ShortMessages, GratitudeAndNudges) {
  for (auto [text, want] : std::vector<std::pair<std::string, bool>>{
           {"Thanks!!", true}, {"THANK YOU.", true}, {"thanks a lot", false}, {"thx", true}, {"  ty ", true}})
    EXPECT_EQ(is_pure_gratitude_short_ack(text), want) << text;
  for (auto [text, want] : std::vector<std::pair<std::string, bool>>{
           {"OK.", true},
           {"please respond", true},
           {std::string(22, 'a'), true},
           {std::string(23, 'a'), false},
           {"   " + std::string(20, 'a') + " go ahead!", false},
           {"Go ahead!", true},
           {"ok\nsure", false},
           {"", false},
           {"x please provide a response " + std::string(20, 'z'), true},
           {std::string(57, 'a') + " please provide a response", false},
       })
    EXPECT_EQ(is_short_ack_or_ping_for_tool_latch(text), want) << text;
}

TEST(RecentToolActivity, WalksTheLatestTwoExchanges) {
  using M = std::vector<ChatMessage>;
  EXPECT_TRUE(infer_transcript_recent_tool_activity(
      M{{"user", "a"}, {"assistant", "[tool_use x]"}, {"user", "b"}, {"assistant", "plain"}}));
  EXPECT_FALSE(infer_transcript_recent_tool_activity(M{{"user", "a"},
                                                       {"assistant", "[tool_use x]"},
                                                       {"user", "b"},
                                                       {"assistant", "plain"},
                                                       {"user", "c"},
                                                       {"assistant", "plain"}}));
  EXPECT_TRUE(infer_transcript_recent_tool_activity(M{{"user", "a"}, {"TOOL", "result"}}));
  EXPECT_TRUE(infer_transcript_recent_tool_activity(M{{"assistant", R"({"TYPE":"tool_use"})"}}));
  EXPECT_FALSE(infer_transcript_recent_tool_activity(M{}));
}

TEST(ToolCooldown, SettingForms) {
  for (auto [value, want] :
       std::vector<std::pair<std::optional<std::string>, std::uint64_t>>{{std::nullopt, 900},
                                                                         {"+60", 60},
                                                                         {" 60 ", 60},
                                                                         {"-5", 900},
                                                                         {"60s", 900},
                                                                         {"0", 0},
                                                                         {"", 900},
                                                                         {"18446744073709551616", 900}}) {
    EnvGuard env("TESSIK_TOOL_CAPABILITY_COOLDOWN_SEC", value);
    EXPECT_EQ(tool_capability_cooldown_secs(), want) << value.value_or("(unset)");
  }
}

TEST(SuppressTools, DecisionInOrder) {
  EnvGuard cooldown("TESSIK_TOOL_CAPABILITY_COOLDOWN_SEC", std::nullopt);
  EnvGuard off("TESSIK_DISABLE_CONVERSATION_DETECTION", std::nullopt);
  using M = std::vector<ChatMessage>;
  const std::uint64_t now = 10'000'000'000;
  auto gated = [&](const M& m, std::optional<bool> override_value = std::nullopt,
                   std::optional<std::uint64_t> last = std::nullopt, bool session = false) {
    return conversation_suppress_tools_gated_at(m, override_value, last, session, now);
  };
  EXPECT_FALSE(gated(M{{"user", "hi"}}, false));
  EXPECT_TRUE(gated(M{{"user", "fix it"}}, true));
  EXPECT_TRUE(gated(M{{"user", "hi"}}));
  EXPECT_TRUE(gated(M{}));
  EXPECT_TRUE(gated(M{{"user", "   "}}));
  EXPECT_FALSE(gated(M{{"user", "please fix the failing test"}}));
  EXPECT_FALSE(gated(M{{"user", "fix the failing test"}, {"assistant", "?"}, {"user", "go ahead"}}));
  EXPECT_TRUE(gated(M{{"user", "hello"}, {"assistant", "hi"}, {"user", "go ahead"}}));
  EXPECT_TRUE(gated(M{{"user", "fix the failing test"}, {"assistant", "done"}, {"user", "thanks"}}));
  EXPECT_FALSE(gated(M{{"user", "hi"}}, std::nullopt, std::nullopt, true));
  EXPECT_FALSE(gated(M{{"user", "hi"}}, std::nullopt, now - 10 * 60 * 1000));
  EXPECT_TRUE(gated(M{{"user", "hi"}}, std::nullopt, now - 20 * 60 * 1000));
  EXPECT_FALSE(gated(M{{"user", "hi"}}, std::nullopt, now + 5000));  // a future time counts as now
  {
    EnvGuard zero("TESSIK_TOOL_CAPABILITY_COOLDOWN_SEC", "0");
    EXPECT_TRUE(gated(M{{"user", "hi"}}, std::nullopt, now - 1000));
  }
  {
    EnvGuard disabled("TESSIK_DISABLE_CONVERSATION_DETECTION", " Yes ");
    EXPECT_FALSE(gated(M{{"user", "hi"}}));
  }
}

TEST(MissionIntent, DetectorSteps) {
  EnvGuard off("TESSIK_DISABLE_MISSION_INTENT_DETECTION", std::nullopt);
  // The list markers count as words.
  const std::string list11 = "fix these:\n1. alpha beta\n- gamma delta\n* eps zeta";
  const std::string list12 = "please fix these:\n1. alpha beta\n- gamma delta\n* eps zeta";
  const std::string impl24 =
      "implement the billing service for our shop so customers can pay invoices online with cards from any bank "
      "in the region today please";
  const std::string impl23 =
      "implement the billing service for our shop so customers can pay invoices online with cards from any bank "
      "in the region today";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"my goal is simple", false},  // no action intent
      {"What is the roadmap we should build toward, can you check", true},
      {"What is the status of it, can you check", false},
      {"somewhat is odd, fix the mission", true},
      {"what do you think, fix this and then ship", true},
      {"fix the submission form", false},
      {"fix the mission impossible poster", true},
      {list11, false},
      {list12, true},
      {impl24, true},
      {impl23, true},  // the complex-work domain still decides
      {"run the batch now", true},
      {"run the batch", false},  // three words
      {"explain how to fix rust lifetimes", false},
      {"please scrape the leads and enrich them", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(has_mission_intent(text), want) << text;
  EXPECT_TRUE(implies_short_work_directive("run the batch x", 4));
  EXPECT_FALSE(implies_short_work_directive("run the batch", 3));
  EXPECT_FALSE(implies_short_work_directive("run the batch x", 23));
  EXPECT_FALSE(has_numbered_list_structure("1) one\n2) two"));
  EXPECT_TRUE(has_numbered_list_structure("1. one\r\n- two"));
  EXPECT_FALSE(has_numbered_list_structure("1. one"));
}

TEST(MissionIntent, SwitchAndSessionGoal) {
  {
    EnvGuard off("TESSIK_DISABLE_MISSION_INTENT_DETECTION", "  YES ");
    EXPECT_FALSE(mission_intent_detection_enabled());
    EXPECT_FALSE(has_mission_intent("fix the mission"));
  }
  for (const char* v : {"0", "off", ""}) {
    EnvGuard on("TESSIK_DISABLE_MISSION_INTENT_DETECTION", v);
    EXPECT_TRUE(mission_intent_detection_enabled()) << v;
  }
  EnvGuard unset("TESSIK_DISABLE_MISSION_INTENT_DETECTION", std::nullopt);
  EXPECT_EQ(resolve_session_goal_objective_text("  fix the mission  ", std::nullopt, false), "fix the mission");
  EXPECT_EQ(resolve_session_goal_objective_text("   ", std::string("Thanks!"), true), std::nullopt);
  EXPECT_EQ(resolve_session_goal_objective_text("ok", std::string(" fix the build "), true), "fix the build");
  EXPECT_EQ(resolve_session_goal_objective_text("ok", std::string("fix the build"), false), std::nullopt);
  EXPECT_EQ(resolve_session_goal_objective_text("ok", std::string("  "), true), std::nullopt);
}

}  // namespace
}  // namespace tessik::provider_api
