#include "kestovan/types/webhook.hpp"

#include <gtest/gtest.h>

#include "support/values.hpp"

namespace kestovan::types {
namespace {

using kestovan::test::repeat;

TEST(WakePayload, ReadsWithDefaults) {
  auto w = base::from_json<WakePayload>(R"({"text":"ping","extra":true})");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->mode, WakeMode::Now);
  EXPECT_EQ(base::from_json<WakePayload>(R"({"text":"x","mode":"next_heartbeat"})")->mode, WakeMode::NextHeartbeat);
  EXPECT_EQ(to_string(WakeMode::NextHeartbeat), "next_heartbeat");

  struct Case {
    std::string json, message;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"mode":"now"})", "missing field `text`"},
           {R"({"text":"x","mode":"later"})", "unknown variant `later`, expected `now` or `next_heartbeat`"},
           {R"({"text":"x","text":"y"})", "duplicate field `text`"},
           {R"({"text":3})", "invalid type: integer `3`, expected a string"},
       }) {
    auto r = base::from_json<WakePayload>(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(WakePayload, ValidationTable) {
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases = {
      {"", "text must not be empty"},
      {"   ", "ok"},
      {std::string(4096, 'a'), "ok"},
      {std::string(4097, 'a'), "text exceeds maximum length of 4096 chars (got 4097)"},
      {repeat("é", 2049), "text exceeds maximum length of 4096 chars (got 4098)"},
      {std::string(4999, 'a') + "\t", "text exceeds maximum length of 4096 chars (got 5000)"},
      {"line one\nline two\n", "ok"},
      {"line one\r\nline two", "text contains forbidden control character U+000D at byte offset 8"},
      {"abc\tdef", "text contains forbidden control character U+0009 at byte offset 3"},
      {"é\t", "text contains forbidden control character U+0009 at byte offset 2"},
      {"x\u0085", "text contains forbidden control character U+0085 at byte offset 1"},
      {"\x7f", "text contains forbidden control character U+007F at byte offset 0"},
      {std::string("a\0b", 3), "text contains forbidden control character U+0000 at byte offset 1"},
      {"\u00a0 nbsp, emoji \U0001F600", "ok"},
  };
  for (const auto& c : cases) {
    auto r = WakePayload{c.text, WakeMode::Now}.validate();
    EXPECT_EQ(r ? "ok" : r.error(), c.expected) << c.text.substr(0, 16);
  }
}

TEST(AgentHookPayload, ReadsWithDefaults) {
  auto p = base::from_json<AgentHookPayload>(R"({"message":"hi"})");
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->deliver);
  EXPECT_FALSE(p->agent || p->channel || p->model);
  EXPECT_EQ(p->timeout_secs, 120u);
  EXPECT_TRUE(p->validate().has_value());

  auto nulls = base::from_json<AgentHookPayload>(
      R"({"message":"hi","agent":null,"channel":null,"model":"m","deliver":true,"timeout_secs":30})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->agent.has_value());
  EXPECT_EQ(nulls->model, "m");

  struct Case {
    std::string json, message;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"message":"x","timeout_secs":-5})", "invalid value: integer `-5`, expected u64"},
           {R"({"message":"x","timeout_secs":12.5})", "invalid type: floating point `12.5`, expected u64"},
           {R"({"message":"x","deliver":"yes"})", "invalid type: string \"yes\", expected a boolean"},
           {R"({"agent":"a"})", "missing field `message`"},
       }) {
    auto r = base::from_json<AgentHookPayload>(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(AgentHookPayload, ValidationTable) {
  struct Case {
    std::string message;
    std::uint64_t timeout;
    std::optional<std::string> channel;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", 120, {}, "message must not be empty"},
      {std::string(16384, 'm'), 120, {}, "ok"},
      {std::string(16385, 'm'), 120, {}, "message exceeds maximum length of 16384 chars (got 16385)"},
      {"\t\r\t\r", 120, {}, "ok"},
      {"m", 10, {}, "ok"},
      {"m", 600, {}, "ok"},
      {"m", 9, {}, "timeout_secs must be between 10 and 600 (got 9)"},
      {"m", 601, {}, "timeout_secs must be between 10 and 600 (got 601)"},
      {"m", 0, {}, "timeout_secs must be between 10 and 600 (got 0)"},
      {"m", 120, std::string(64, 'c'), "ok"},
      {"m", 120, std::string(65, 'c'), "channel name exceeds maximum length of 64 chars (got 65)"},
      {"m", 5, std::string(65, 'c'), "timeout_secs must be between 10 and 600 (got 5)"},
  };
  for (const auto& c : cases) {
    AgentHookPayload p;
    p.message = c.message;
    p.timeout_secs = c.timeout;
    p.channel = c.channel;
    auto r = p.validate();
    EXPECT_EQ(r ? "ok" : r.error(), c.expected) << c.message.substr(0, 8) << " " << c.timeout;
  }
}

}  // namespace
}  // namespace kestovan::types
