#include <gtest/gtest.h>

#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/audit/conversation_telemetry_task.hpp"

namespace kestovan::runtime::audit::conversation_telemetry {
namespace {

using nlohmann::json;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

llm::CompletionResponse response_with(std::string text, std::vector<types::ToolCall> calls = {}) {
  llm::CompletionResponse r;
  r.content.push_back(types::ContentBlock::Text{std::move(text), std::nullopt});
  r.tool_calls = std::move(calls);
  r.stop_reason = r.tool_calls.empty() ? types::StopReason::EndTurn : types::StopReason::ToolUse;
  r.usage.input_tokens = 5;
  return r;
}

TEST(ConversationTelemetryPayloads, CharacterCapsAtTheirEdgesWithMultiByteText) {
  struct Case {
    const char* name;
    std::size_t chars;
    bool truncated;
  };
  for (const auto& c : std::vector<Case>{{"exactly 8000", 8000, false}, {"8001", 8001, true}}) {
    SCOPED_TRACE(c.name);
    const json p = llm_completion_payload(2, "gpt-4o-mini", response_with(repeat("é", c.chars)));
    EXPECT_EQ(p["text_truncated"], c.truncated);
    const std::string preview = p["text_preview"];
    EXPECT_EQ(base::utf8::char_count(preview), 8000u);
    EXPECT_EQ(preview.size(), 16000u);  // two bytes a character
  }
  const json guard = loop_guard_payload("block", std::nullopt, repeat("ü", 9000), 3);
  EXPECT_EQ(base::utf8::char_count(guard["message"].get<std::string>()), 8000u);
  EXPECT_TRUE(guard["tool_name"].is_null());
  EXPECT_EQ(guard, (json{{"kind", "block"}, {"tool_name", nullptr}, {"message", repeat("ü", 8000)}, {"iteration", 3}}));
  EXPECT_EQ(approval_gate_payload("t", "requires_approval", repeat("ß", 4001))["summary"], repeat("ß", 4000));
  EXPECT_EQ(tool_grant_request_payload("t", "id", repeat("ß", 10))["summary"], repeat("ß", 10));

  const json end = tool_end_payload("c1", "file_read", 7, false, repeat("語", 24001), kToolEndPreviewChars);
  EXPECT_EQ(end["content_chars"], 24001);
  EXPECT_EQ(end["content_truncated"], true);
  EXPECT_EQ(base::utf8::char_count(end["content_preview"].get<std::string>()), 24000u);
  EXPECT_EQ(tool_end_payload("c1", "t", 0, true, repeat("語", 24000), kToolEndPreviewChars)["content_truncated"],
            false);
}

TEST(ConversationTelemetryPayloads, CompletionCarriesUsageStopReasonAndToolCallMeta) {
  const json input = {{"path", repeat("ж", 2100)}};
  const json p =
      llm_completion_payload(1, "m", response_with("", {{"c1", "file_read", input}, {"c2", "noop", json::object()}}));
  EXPECT_EQ(p["stop_reason"], "ToolUse");
  EXPECT_EQ(p["api_model"], "m");
  EXPECT_EQ(p["usage"]["input_tokens"], 5);
  ASSERT_EQ(p["tool_calls_meta"].size(), 2u);
  const json& first = p["tool_calls_meta"][0];
  EXPECT_EQ(first["id"], "c1");
  EXPECT_EQ(first["input_chars"], base::utf8::char_count(input.dump()));
  EXPECT_EQ(first["input_truncated"], true);
  EXPECT_EQ(base::utf8::char_count(first["input_preview"].get<std::string>()), 2000u);
  EXPECT_EQ(p["tool_calls_meta"][1]["input_preview"], "{}");
  EXPECT_EQ(llm_completion_payload(0, "m", response_with("hi"))["tool_calls_meta"], json::array());
  EXPECT_EQ(loop_iteration_payload(4, 64), (json{{"iteration", 4}, {"max_iterations", 64}}));
}

TEST(ConversationTelemetryPayloads, TurnStartRedactionAndTheInferSnapshot) {
  const json plain = turn_start_payload("a", "id", "sid", "openai", "m", "héllo", false);
  EXPECT_EQ(plain["user_message"], "héllo");
  const json redacted = turn_start_payload("a", "id", "sid", "openai", "m", "héllo", true);
  EXPECT_EQ(redacted["user_message"], (json{{"redacted", true}, {"chars", 5}}));
  EXPECT_EQ(infer_snapshot_payload(std::nullopt, std::nullopt),
            (json{{"infer_control_plane", nullptr}, {"active_infer_tool_patch", nullptr}}));
  EXPECT_EQ(infer_snapshot_payload(json{{"x", 1}}, std::nullopt)["infer_control_plane"], (json{{"x", 1}}));
}

TEST(ConversationTelemetryPayloads, ToolInputAndContentAreStoredWithoutCredentials) {
  const json input = {{"api_key", "sk-live-abcdefghijklmnopqrstuvwx"},
                      {"headers", {{"Authorization", "Bearer abcdefghijklmnop"}}},
                      {"path", "notes.txt"}};
  const json start = tool_start_payload("c1", "web_fetch", input);
  const std::string stored = start["input"].dump();
  EXPECT_EQ(stored.find("sk-live-abcdefghijklmnopqrstuvwx"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("abcdefghijklmnop\""), std::string::npos) << stored;
  EXPECT_TRUE(start["input"].is_object()) << stored;
  EXPECT_EQ(start["input"]["path"], "notes.txt");
  EXPECT_EQ(tool_start_payload("c", "t", json{{"q", "plain"}})["input"], (json{{"q", "plain"}}));

  const std::string content = "token: Bearer abcdefghijklmnopqrstuvwxyz then " + repeat("x", 30000);
  const json end = tool_end_payload("c1", "shell_exec", 3, false, content, kToolEndPreviewChars);
  const std::string preview = end["content_preview"];
  EXPECT_EQ(preview.find("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  EXPECT_TRUE(preview.starts_with("token: ") && preview.find("<redacted> then ") != std::string::npos)
      << preview.substr(0, 60);
  EXPECT_EQ(base::utf8::char_count(preview), 24000u);  // the redaction does not cut
}

}  // namespace
}  // namespace kestovan::runtime::audit::conversation_telemetry
