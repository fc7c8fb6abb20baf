#include "kestovan/types/agent_state.hpp"

#include <gtest/gtest.h>

namespace kestovan::types {
namespace {

TEST(SessionLabelTest, Validation) {
  const std::string too_long = "Invalid input: Session label must be 1-128 chars";
  const std::string bad_chars = "Invalid input: Session label contains invalid chars";
  std::string two_byte_65;
  for (int i = 0; i < 65; ++i) two_byte_65 += "é";
  struct Case {
    std::string input;
    std::string result;  // the label, or the error text
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"  my-label_1  ", "my-label_1", true},
           {"Crème brûlée 日本語", "Crème brûlée 日本語", true},
           {"\u3000full-width-space\u3000", "full-width-space", true},
           {std::string(128, 'a'), std::string(128, 'a'), true},
           {"a/b", bad_chars, false},
           {"v1.2", bad_chars, false},
           {"in\tner", bad_chars, false},
           {"bad\xff", bad_chars, false},
           {"   ", too_long, false},
           {"", too_long, false},
           {std::string(129, 'a'), too_long, false},
           {two_byte_65, too_long, false},
           {"/" + std::string(200, 'a'), too_long, false},  // length is checked first
       }) {
    auto label = SessionLabel::create(c.input);
    ASSERT_EQ(label.has_value(), c.ok) << c.input;
    if (c.ok) {
      EXPECT_EQ(label->as_str(), c.result);
    } else {
      EXPECT_EQ(label.error().kind(), DuskwellError::Kind::InvalidInput);
      EXPECT_EQ(label.error().to_string(), c.result);
    }
  }
}

TEST(AgentStateTest, NamesAndDisplay) {
  EXPECT_EQ(base::to_json(AgentState::Crashed), "\"crashed\"");
  EXPECT_EQ(display_name(AgentState::Crashed), "Crashed");
  EXPECT_EQ(display_name(AgentState::Suspended), "Suspended");
  EXPECT_EQ(base::from_json<AgentState>("\"terminated\"").value(), AgentState::Terminated);
  auto capital = base::from_json<AgentState>("\"Running\"");
  ASSERT_FALSE(capital);
  EXPECT_EQ(capital.error().message,
            "unknown variant `Running`, expected one of `created`, `running`, `suspended`, `terminated`, `crashed`");

  EXPECT_EQ(base::to_json(AgentMode::Assist), "\"assist\"");
  auto mode = base::from_json<AgentMode>("\"readonly\"");
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().message, "unknown variant `readonly`, expected one of `observe`, `assist`, `full`");
  EXPECT_EQ(debug_name(HookEvent::BeforePromptBuild), "BeforePromptBuild");
}

TEST(AgentIdentityTest, JsonForm) {
  AgentIdentity id;
  id.emoji = "🦊";
  EXPECT_EQ(base::to_json(id), R"({"emoji":"🦊","avatar_url":null,"color":null,"archetype":null,"vibe":null,)"
                               R"("greeting_style":null})");
  auto read = base::from_json<AgentIdentity>(R"({"vibe":"calm","mood":"x"})");
  ASSERT_TRUE(read);
  AgentIdentity expected;
  expected.vibe = "calm";
  EXPECT_EQ(*read, expected);
  auto dup = base::from_json<AgentIdentity>(R"({"color":"red","color":"blue"})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `color`");
  EXPECT_EQ(base::from_json<AgentIdentity>("{}").value(), AgentIdentity{});
}

}  // namespace
}  // namespace kestovan::types
