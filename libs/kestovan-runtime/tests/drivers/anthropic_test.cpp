// Anthropic Messages driver against the fake provider over loopback.
#include "kestovan/runtime/drivers/anthropic.hpp"

#include <gtest/gtest.h>

#include "drivers/driver_test_util.hpp"
#include "support/expected.hpp"
#include "support/fake_provider.hpp"

namespace kestovan::runtime::drivers {
namespace {

using namespace testing;
using test::FakeAnswer;
using test::FakeProvider;
using test::FakeReply;
using test::ScriptedResponse;
using types::ContentBlock;
using types::Role;
using types::StopReason;

llm::CompletionRequest request_with(std::vector<types::Message> messages) {
  return request_for("claude-sonnet-4", 2048, 0.5f, std::move(messages));
}

TEST(AnthropicRequestBody, SystemCacheMarkersToolInputsAndDroppedBlocks) {
  auto r = request_with({
      message(Role::System, types::MessageContent::Blocks{ContentBlock::Text{"block system is skipped", std::nullopt}}),
      message(Role::System, "sys"),
      message(Role::User, "q"),
      message(Role::Assistant,
              types::MessageContent::Blocks{ContentBlock::Thinking{"never sent"},
                                            ContentBlock::ToolUse{"t1", "a", R"({"x":1})", std::nullopt},
                                            ContentBlock::ToolUse{"t2", "b", "[1]", std::nullopt}}),
      message(Role::User, types::MessageContent::Blocks{ContentBlock::ToolResult{"t1", "a", "ok", false},
                                                        ContentBlock::ToolResult{"t2", "b", "bad", true}}),
      message(Role::User, "last"),
  });
  r.tools.push_back({"a", "tool a", {{"type", "object"}, {"title", "kept as is"}}});
  AnthropicDriver d("key", "https://api.anthropic.example", base::HttpClient());
  EXPECT_EQ(
      d.build_request_body(r, false).dump(),
      R"~({"model":"claude-sonnet-4","max_tokens":2048,)~"
      R"~("system":[{"type":"text","text":"sys","cache_control":{"type":"ephemeral"}}],)~"
      R"~("messages":[{"role":"user","content":"q"},)~"
      R"~({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"a","input":{"x":1}},{"type":"tool_use","id":"t2","name":"b","input":{}}]},)~"
      R"~({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"},{"type":"tool_result","tool_use_id":"t2","content":"bad","is_error":true,"cache_control":{"type":"ephemeral"}}]},)~"
      R"~({"role":"user","content":"last"}],)~"
      R"~("tools":[{"name":"a","description":"tool a","input_schema":{"title":"kept as is","type":"object"}}],"temperature":0.5})~");

  auto streaming = request_with({message(Role::User, "only")});
  streaming.system = "";
  EXPECT_EQ(
      d.build_request_body(streaming, true).dump(),
      R"~({"model":"claude-sonnet-4","max_tokens":2048,"system":"","messages":[{"role":"user","content":"only"}],"temperature":0.5,"stream":true})~");

  // the second-to-last message ends with a tool call: no history marker
  auto tool_last = request_with(
      {message(Role::Assistant, types::MessageContent::Blocks{ContentBlock::ToolUse{"t", "a", {}, std::nullopt}}),
       message(Role::User, "x")});
  EXPECT_EQ(d.build_request_body(tool_last, false).dump().find("cache_control"), std::string::npos);
}

TEST(AnthropicRequestBody, GatewaysUseBearerAuthentication) {
  auto names = [](const AnthropicDriver& d) {
    std::string out;
    for (const auto& h : d.request_headers()) out += h.name + "=" + h.value + ";";
    return out;
  };
  EXPECT_EQ(names(AnthropicDriver("k", "https://api.anthropic.example", base::HttpClient())),
            "x-api-key=k;anthropic-version=2023-06-01;content-type=application/json;");
  EXPECT_EQ(names(AnthropicDriver("k", "https://openrouter.ai/api/v1", base::HttpClient())),
            "authorization=Bearer k;anthropic-version=2023-06-01;content-type=application/json;");
}

FakeAnswer answer_with_everything() {
  FakeAnswer a;
  a.thinking = "let me think";
  a.text = "Grüße — done";
  a.tool_calls = {{"toolu_1", "search", {{"q", "ß"}}}};
  a.extra_anthropic_blocks = {{{"type", "redacted_thinking"}, {"data", "opaque"}}};
  a.input_tokens = 100;
  a.output_tokens = 20;
  a.cache_creation_tokens = 30;
  a.cache_read_tokens = 70;
  a.delta_chars = 2;
  return a;
}

TEST(AnthropicCompletion, StreamedAndPlainAnswersGiveTheSameResponse) {
  FakeProvider fake;
  fake.push(FakeReply::with(answer_with_everything()));
  auto streamed_reply = FakeReply::with(answer_with_everything());
  streamed_reply.split_every(5);
  fake.push(streamed_reply);
  AnthropicDriver d("key", fake.base_url(), base::HttpClient());

  auto plain = run(d.complete(request_with({types::Message::user("go")})));
  auto streamed = run_stream(d, request_with({types::Message::user("go")}));
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
  ASSERT_TRUE(streamed.result.has_value()) << streamed.result.error().to_string();
  const std::vector<ContentBlock> expected = {ContentBlock::Thinking{"let me think"},
                                              ContentBlock::Text{"Grüße — done", std::nullopt},
                                              ContentBlock::ToolUse{"toolu_1", "search", {{"q", "ß"}}, std::nullopt}};
  for (const auto* r : {&*plain, &*streamed.result}) {
    EXPECT_EQ(r->content, expected);
    ASSERT_EQ(r->tool_calls.size(), 1u);
    EXPECT_EQ(r->stop_reason, StopReason::ToolUse);
    EXPECT_EQ(r->usage, (types::TokenUsage{100, 20, 30, 70}));
  }
  EXPECT_EQ(joined_text(streamed.events), "Grüße — done");
  EXPECT_TRUE(events_of<llm::ThinkingDelta>(streamed.events).empty());
  auto ends = events_of<llm::ToolUseEnd>(streamed.events);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].input, nlohmann::json({{"q", "ß"}}));
  EXPECT_EQ(event_kinds(streamed.events).back(), "complete");
  EXPECT_EQ(fake.model_calls()[0].header("x-api-key"), "key");
  EXPECT_EQ(fake.model_calls()[0].header("anthropic-version"), "2023-06-01");
}

TEST(AnthropicStreaming, EventEdgeCases) {
  FakeProvider fake;
  auto sse = [](std::vector<std::string> chunks) {
    return FakeReply::raw_response(ScriptedResponse::sse(std::move(chunks)));
  };
  fake.push(sse({
      "event: content_block_start\ndata: "
      "{\"index\":0,\"content_block\":{\"type\":\"tool_use\",\"id\":\"a\",\"name\":\"n\"}}\n\n"
      "event: content_block_delta\ndata: "
      "{\"index\":0,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"4\"}}\n",
      "\nevent: content_block_stop\ndata: {\"index\":0}\n\n"
      "event: content_block_delta\ndata: {\"index\":7,\"delta\":{\"type\":\"text_delta\",\"text\":\"orphan\"}}\n\n"
      "event: message_delta\ndata: {\"delta\":{\"stop_reason\":\"tool_use\"}}\n\n"
      "event: message_delta\ndata: {\"delta\":{\"stop_reason\":null},\"usage\":{\"output_tokens\":3}}\n\n"
      "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\"}}\n\n"
      "event: message_delta\ndata:\n\n"
      "event: content_block_start\ndata: {\"index\":1,\"content_block\":{\"type\":\"text\"}}",
  }));
  AnthropicDriver d("key", fake.base_url(), base::HttpClient());
  auto r = run_stream(d, request_with({types::Message::user("go")}));
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(r.result->tool_calls[0].input, nlohmann::json(4));  // a bare number stays a number
  EXPECT_EQ(r.result->stop_reason, StopReason::ToolUse);
  EXPECT_EQ(r.result->usage.output_tokens, 3u);
  EXPECT_EQ(joined_text(r.events), "orphan");  // emitted though it has no block
  EXPECT_EQ(r.result->content.size(), 1u);     // the unterminated last block is discarded
  EXPECT_EQ(event_kinds(r.events),
            (std::vector<std::string>{"tool_start", "tool_input", "tool_end", "text", "complete"}));
}

TEST(AnthropicRetries, RateLimitAndOverloadSchedules) {
  FastRetries fast;
  FakeProvider fake;
  fake.push(FakeReply::rate_limited(529));
  fake.push(FakeReply::text("after one wait"));
  for (int i = 0; i < 4; ++i) fake.push(FakeReply::rate_limited(429));
  for (int i = 0; i < 4; ++i) fake.push(FakeReply::rate_limited(529));
  AnthropicDriver d("key", fake.base_url(), base::HttpClient());

  auto ok = run(d.complete(request_with({types::Message::user("go")})));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(fast.waits, (std::vector<std::uint64_t>{2000}));
  fast.waits.clear();
  EXPECT_THAT(run(d.complete(request_with({types::Message::user("go")}))),
              test::HoldsError(llm::LlmError::rate_limited(5000)));
  auto over = run_stream(d, request_with({types::Message::user("go")}));
  EXPECT_THAT(over.result, test::HoldsError(llm::LlmError::overloaded(5000)));
  EXPECT_TRUE(over.events.empty());
  EXPECT_EQ(fast.waits, (std::vector<std::uint64_t>{2000, 4000, 6000, 2000, 4000, 6000}));
  EXPECT_EQ(fake.model_calls().size(), 10u);
}

TEST(AnthropicRetries, ErrorBodiesAndMalformedAnswers) {
  FakeProvider fake;
  fake.push(FakeReply::error(400, test::anthropic_error_body("invalid_request_error", "messages: too short")));
  fake.push(FakeReply::html_outage(500));
  fake.push(FakeReply::raw_response(ScriptedResponse::json(
      200, R"({"content":[],"stop_reason":null,"usage":{"input_tokens":1,"output_tokens":1}})")));
  fake.push(FakeReply::raw_response(ScriptedResponse::json(
      200,
      R"({"content":[{"type":"text","text":"x"}],"stop_reason":"weird","usage":{"input_tokens":1,"output_tokens":2}})")));
  AnthropicDriver d("key", fake.base_url(), base::HttpClient());
  auto req = request_with({types::Message::user("go")});
  EXPECT_THAT(run(d.complete(req)), test::HoldsError(llm::LlmError::api(400, "messages: too short")));
  auto html = run(d.complete(req));
  ASSERT_THAT(html, test::HoldsError());
  EXPECT_EQ(html.error().status, 500);
  EXPECT_TRUE(html.error().message.starts_with("<!DOCTYPE html>"));
  EXPECT_THAT(run(d.complete(req)),
              test::HoldsError(::testing::Field(&llm::LlmError::kind, llm::LlmError::Kind::Parse)));
  auto weird = run(d.complete(req));
  ASSERT_TRUE(weird.has_value());
  EXPECT_EQ(weird->stop_reason, StopReason::EndTurn);
  EXPECT_EQ(weird->usage.cache_read_input_tokens, 0u);
}

}  // namespace
}  // namespace kestovan::runtime::drivers
