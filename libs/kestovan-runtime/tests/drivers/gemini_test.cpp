// Gemini driver against the fake provider over loopback.
#include "kestovan/runtime/drivers/gemini.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "drivers/driver_common.hpp"
#include "drivers/driver_test_util.hpp"
#include "kestovan/base/log.hpp"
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

llm::CompletionRequest gemini_request(std::vector<types::Message> messages) {
  return request_for("gemini-2.0-flash", 800, 0.2f, std::move(messages));
}

TEST(GeminiRequestBody, TurnsMergeCallsPairAndSignaturesTravelBack) {
  nlohmann::json sig = {{"thought_signature", "SIG"}};
  auto r = gemini_request({
      message(Role::System, "history system loses to the request's"),
      message(Role::User, "a"),
      message(Role::User, types::MessageContent::Blocks{ContentBlock::Image{"image/png", "QQ=="}}),
      message(Role::Assistant, types::MessageContent::Blocks{ContentBlock::Text{"calling", sig},
                                                             ContentBlock::ToolUse{"x", "f", {{"k", 1}}, sig}}),
      message(Role::User, types::MessageContent::Blocks{ContentBlock::ToolResult{"x", "", "out", false}}),
      message(Role::Assistant, types::MessageContent::Blocks{ContentBlock::Thinking{"dropped"}}),
      message(Role::Assistant, types::MessageContent::Blocks{ContentBlock::ToolUse{"y", "g", {}, std::nullopt}}),
  });
  r.system = "sys";
  r.tools.push_back({"f", "does f", {{"type", "object"}, {"$schema", "x"}}});
  GeminiDriver d("KEY", "https://g.example", base::HttpClient());
  EXPECT_EQ(
      d.build_request_body(r).dump(),
      R"~({"contents":[{"role":"user","parts":[{"text":"a"},{"inlineData":{"mimeType":"image/png","data":"QQ=="}}]},)~"
      R"~({"role":"model","parts":[{"text":"calling","thoughtSignature":"SIG"},{"functionCall":{"name":"f","args":{"k":1}},"thoughtSignature":"SIG"}]},)~"
      R"~({"role":"user","parts":[{"functionResponse":{"name":"unknown_function","response":{"result":"out"}}}]}],)~"
      R"~("systemInstruction":{"parts":[{"text":"sys"}]},)~"
      R"~("tools":[{"functionDeclarations":[{"name":"f","description":"does f","parameters":{"type":"object"}}]}],)~"
      R"~("generationConfig":{"temperature":0.2,"maxOutputTokens":800}})~");
  // the key is never part of an address
  EXPECT_EQ(d.generate_url("m"), "https://g.example/v1beta/models/m:generateContent");
  EXPECT_EQ(d.stream_url("m"), "https://g.example/v1beta/models/m:streamGenerateContent?alt=sse");
}

TEST(GeminiRequestBody, OrphanResultsAreDroppedAndNeighboursMerge) {
  auto r = gemini_request({
      message(Role::User, "q"),
      message(Role::User, types::MessageContent::Blocks{ContentBlock::ToolResult{"z", "t", "orphan", false}}),
      message(Role::Assistant, "a1"),
      message(Role::Assistant, "a2"),
  });
  GeminiDriver d("KEY", "https://g.example", base::HttpClient());
  EXPECT_EQ(d.build_request_body(r)["contents"].dump(),
            R"~([{"role":"user","parts":[{"text":"q"}]},{"role":"model","parts":[{"text":"a1"},{"text":"a2"}]}])~");
}

TEST(GeminiCompletion, StreamedAndPlainAnswersAgreeAndTheKeyStaysInTheHeader) {
  FakeAnswer a;
  a.text = "Ça marche — ok";
  a.tool_calls = {{"", "lookup", {{"id", 7}}}};
  a.thought_signature = "S1";
  a.input_tokens = 40;
  a.output_tokens = 4;
  a.delta_chars = 3;
  FakeProvider fake;
  fake.push(FakeReply::with(a));
  auto s = FakeReply::with(a);
  s.split_every(9);
  fake.push(s);
  GeminiDriver d("SECRET-KEY", fake.base_url(), base::HttpClient());

  auto plain = run(d.complete(gemini_request({types::Message::user("hi")})));
  auto streamed = run_stream(d, gemini_request({types::Message::user("hi")}));
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
  ASSERT_TRUE(streamed.result.has_value()) << streamed.result.error().to_string();
  for (const auto* r : {&*plain, &*streamed.result}) {
    ASSERT_EQ(r->content.size(), 2u);
    EXPECT_EQ(r->content[0],
              ContentBlock(ContentBlock::Text{"Ça marche — ok", nlohmann::json{{"thought_signature", "S1"}}}));
    auto* use = r->content[1].get_if<ContentBlock::ToolUse>();
    ASSERT_NE(use, nullptr);
    EXPECT_EQ(use->name, "lookup");
    EXPECT_EQ(use->id.size(), 37u);
    EXPECT_TRUE(use->id.starts_with("call_"));
    EXPECT_EQ(r->tool_calls[0].id, use->id);
    EXPECT_EQ(r->usage.input_tokens, 40u);
  }
  EXPECT_EQ(plain->stop_reason, StopReason::ToolUse);
  EXPECT_EQ(streamed.result->stop_reason, StopReason::EndTurn);  // a streamed "STOP" wins over the call
  EXPECT_EQ(joined_text(streamed.events), "Ça marche — ok");
  auto kinds = event_kinds(streamed.events);
  auto start = std::find(kinds.begin(), kinds.end(), "tool_start");
  ASSERT_NE(start, kinds.end());
  EXPECT_EQ(*(start + 1), "tool_input");
  EXPECT_EQ(*(start + 2), "tool_end");
  EXPECT_EQ(kinds.back(), "complete");

  for (const auto& req : fake.model_calls()) {
    EXPECT_EQ(req.header("x-goog-api-key"), "SECRET-KEY");
    EXPECT_EQ(req.target.find("SECRET-KEY"), std::string::npos);
  }
  EXPECT_EQ(fake.model_calls()[1].query, "alt=sse");
}

TEST(GeminiStreaming, LinesThoughtsLastLineAndEmptyBodies) {
  FakeProvider fake;
  fake.push(FakeReply::raw_response(ScriptedResponse::sse({
      ": ping\r\n",
      "data:{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"r\",\"thought\":false}]}}]}\r\n",
      "data: not-json-\xC3",
      "\xA9\n",
      "data: "
      "{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"hi\"}]}}],\"usageMetadata\":{\"promptTokenCount\":1}}\n",
      "data: "
      "{\"candidates\":[{\"finishReason\":\"MAX_TOKENS\",\"content\":{\"parts\":[{\"text\":\"!\"}]}}],"
      "\"usageMetadata\":{\"promptTokenCount\":5,\"candidatesTokenCount\":2}}",
  })));
  fake.push(FakeReply::raw_response(ScriptedResponse::sse({})));
  GeminiDriver d("K", fake.base_url(), base::HttpClient());
  std::ostringstream log_text;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
  auto log = base::logger("runtime");
  const auto level = log->level();
  log->set_level(spdlog::level::debug);
  log->sinks().push_back(sink);
  auto r = run_stream(d, gemini_request({types::Message::user("hi")}));
  log->sinks().pop_back();
  log->set_level(level);
  // The skipped line is logged with the JSON reader's own message and a preview of the data.
  EXPECT_NE(log_text.str().find("Failed to parse Gemini SSE data line error=syntax error while parsing value"),
            std::string::npos)
      << log_text.str();
  EXPECT_NE(log_text.str().find("at line 1 column 2 data_preview=not-json-\xC3\xA9"), std::string::npos)
      << log_text.str();
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(r.result->text(), "hi!");
  EXPECT_EQ(events_of<llm::ThinkingDelta>(r.events).size(), 1u);
  EXPECT_EQ(r.result->stop_reason, StopReason::MaxTokens);
  EXPECT_EQ(r.result->usage.input_tokens, 5u);  // the last usage, not a sum
  EXPECT_EQ(r.result->usage.output_tokens, 2u);

  // A body without any event is a failed call, not an empty answer.
  auto empty = run_stream(d, gemini_request({types::Message::user("hi")}));
  ASSERT_FALSE(empty.result.has_value());
  EXPECT_EQ(empty.result.error(), detail::empty_stream_error());
  EXPECT_TRUE(empty.events.empty());
}

TEST(GeminiErrors, StatusesMapToErrorKindsWithReadableMessages) {
  FastRetries fast;
  FakeProvider fake;
  for (int i = 0; i < 3; ++i) fake.push(FakeReply::rate_limited(503));
  fake.push(FakeReply::text("up again"));
  fake.push(FakeReply::error(404, test::gemini_error_body(404, "models/x is not found", "NOT_FOUND")));
  fake.push(FakeReply::error(403, test::gemini_error_body(403, "denied", "PERMISSION_DENIED")));
  fake.push(FakeReply::html_outage(502));
  fake.push(FakeReply::error(500, "plain words"));
  fake.push(FakeReply::raw_response(ScriptedResponse::json(200, R"({"candidates":[{"finishReason":"SAFETY"}]})")));
  fake.push(
      FakeReply::raw_response(ScriptedResponse::json(200, R"({"candidates":[{"content":{"parts":[{"odd":1}]}}]})")));
  GeminiDriver d("K", fake.base_url(), base::HttpClient());
  auto req = gemini_request({types::Message::user("hi")});
  EXPECT_THAT(run(d.complete(req)), test::HoldsValue(::testing::Property(&llm::CompletionResponse::text, "up again")));
  EXPECT_EQ(fast.waits, (std::vector<std::uint64_t>{2000, 4000, 6000}));
  EXPECT_THAT(run(d.complete(req)),
              test::HoldsError(llm::LlmError::model_not_found("NOT_FOUND: models/x is not found")));
  EXPECT_THAT(run(d.complete(req)),
              test::HoldsError(llm::LlmError::authentication_failed("PERMISSION_DENIED: denied")));
  EXPECT_THAT(run(d.complete(req)),
              test::HoldsError(llm::LlmError::api(
                  502, "Google API returned an HTML error page — check your API key and model name")));
  EXPECT_THAT(run(d.complete(req)), test::HoldsError(llm::LlmError::api(500, "plain words")));
  EXPECT_THAT(run(d.complete(req)),
              test::HoldsError(llm::LlmError::parse("Gemini returned empty response (finish_reason: SAFETY)")));
  EXPECT_THAT(run(d.complete(req)),
              test::HoldsError(::testing::Field(&llm::LlmError::kind, llm::LlmError::Kind::Parse)));
}

}  // namespace
}  // namespace kestovan::runtime::drivers
