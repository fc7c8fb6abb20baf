// OpenAI-compatible driver against the fake provider over loopback.
#include "kestovan/runtime/drivers/openai.hpp"

#include <gtest/gtest.h>

#include "drivers/driver_test_util.hpp"
#include "drivers/openai_wire.hpp"
#include "kestovan/base/json_text.hpp"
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

llm::CompletionRequest simple_request(std::string model = "gpt-4o") {
  llm::CompletionRequest r;
  r.model = std::move(model);
  r.messages.push_back(types::Message::user("hi"));
  r.max_tokens = 1000;
  r.temperature = 0.7f;
  return r;
}

OpenAIDriver driver_for(const FakeProvider& fake, std::string key = "sk-test") {
  return OpenAIDriver(std::move(key), fake.openai_base_url(), base::HttpClient());
}

// ---- request body ------------------------------------------------------------------------

TEST(OpenAIRequestBody, ConvertsHistoryToolsAndLimitsExactly) {
  llm::CompletionRequest r;
  r.model = "gpt-4o";
  r.system = "be brief";
  r.max_tokens = 512;
  r.temperature = 0.7f;
  r.messages = {
      message(Role::System, "dropped because the request has a system prompt"),
      message(Role::User, "what is the weather"),
      message(
          Role::Assistant,
          types::MessageContent::Blocks{ContentBlock::Thinking{"plan"}, ContentBlock::Text{"checking", std::nullopt},
                                        ContentBlock::ToolUse{"c1", "weather", {{"city", "Oslo"}}, std::nullopt}}),
      message(Role::User, types::MessageContent::Blocks{ContentBlock::ToolResult{"c1", "weather", "", false},
                                                        ContentBlock::Text{"ignored after a result", std::nullopt}}),
      message(Role::User, types::MessageContent::Blocks{ContentBlock::Text{"look", std::nullopt},
                                                        ContentBlock::Image{"image/png", "AAAA"}}),
      message(Role::User, types::MessageContent::Blocks{ContentBlock::Text{"", std::nullopt},
                                                        ContentBlock::Text{"b", std::nullopt}}),
  };
  r.tools.push_back({"weather",
                     "Weather by city",
                     {{"type", "object"}, {"title", "drop me"}, {"properties", {{"city", {{"type", "string"}}}}}}});
  OpenAIDriver d("k", "https://api.example/v1", base::HttpClient());
  EXPECT_EQ(
      d.build_request_body(r, false).dump(),
      R"~({"model":"gpt-4o","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"what is the weather"},)~"
      R"~({"role":"assistant","content":"checking","tool_calls":[{"id":"c1","type":"function","function":{"name":"weather","arguments":"{\"city\":\"Oslo\"}"}}]},)~"
      R"~({"role":"tool","content":"(empty)","tool_call_id":"c1"},)~"
      R"~({"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]},)~"
      R"~({"role":"user","content":"b"}],)~"
      R"~("max_tokens":512,"temperature":0.7,)~"
      R"~("tools":[{"type":"function","function":{"name":"weather","description":"Weather by city","parameters":{"properties":{"city":{"type":"string"}},"type":"object"}}}],)~"
      R"~("tool_choice":"auto","logprobs":true,"top_logprobs":5})~");
}

TEST(OpenAIRequestBody, ModelQuirksDecideLimitTemperatureAndReasoningFields) {
  struct Case {
    std::string model;
    std::string base_url;
    bool streaming;
    std::string expected_tail;  // everything after "messages"
  };
  const std::vector<Case> cases = {
      {"gpt-4o", "https://x/v1", false, R"~("max_tokens":1000,"temperature":0.7,"logprobs":true,"top_logprobs":5})~"},
      {"o1-preview", "https://x/v1", false, R"~("max_completion_tokens":1000,"logprobs":true,"top_logprobs":5})~"},
      {"GPT-5-Mini", "https://x/v1", true,
       R"~("max_completion_tokens":1000,"stream":true,"stream_options":{"include_usage":true}})~"},
      {"gpt-5", "https://x/v1", true,
       R"~("max_completion_tokens":1000,"temperature":0.7,"stream":true,"stream_options":{"include_usage":true}})~"},
      {"deepseek-reasoner", "https://x/v1", false,
       R"~("max_tokens":1000,"temperature":0.6,"thinking":{"type":"disabled"},"logprobs":true,"top_logprobs":5})~"},
      {"any-model", "https://api.moonshot.ai/v1", true,
       R"~("max_tokens":1000,"temperature":0.6,"stream":true,"stream_options":{"include_usage":true},"thinking":{"type":"disabled"}})~"},
  };
  for (const auto& c : cases) {
    OpenAIDriver d("k", c.base_url, base::HttpClient());
    auto body = d.build_request_body(simple_request(c.model), c.streaming).dump();
    auto tail = body.substr(body.find("}],") + 3);
    EXPECT_EQ(tail, c.expected_tail) << c.model;
  }
}

TEST(OpenAIRequestBody, ReasoningModelsCarryReasoningContentOnBlockAssistantsOnly) {
  llm::CompletionRequest r = simple_request("kimi-k2");
  r.messages.push_back(message(Role::Assistant, types::MessageContent::Blocks{ContentBlock::Text{"a", std::nullopt}}));
  r.messages.push_back(message(Role::Assistant, "plain"));
  r.messages.push_back(message(
      Role::Assistant, types::MessageContent::Blocks{ContentBlock::Thinking{"t1"}, ContentBlock::Thinking{"t2"}}));
  OpenAIDriver d("k", "https://x/v1", base::HttpClient());
  auto msgs = d.build_request_body(r, false)["messages"];
  EXPECT_EQ(msgs[1].dump(), R"~({"role":"assistant","content":"a","reasoning_content":""})~");
  EXPECT_EQ(msgs[2].dump(), R"~({"role":"assistant","content":"plain"})~");
  EXPECT_EQ(msgs[3].dump(), R"~({"role":"assistant","reasoning_content":"t2"})~");

  OpenAIDriver plain("k", "https://x/v1", base::HttpClient());
  auto other = simple_request("gpt-4o");
  other.messages.push_back(message(Role::Assistant, types::MessageContent::Blocks{ContentBlock::Thinking{"t"}}));
  EXPECT_EQ(plain.build_request_body(other, false)["messages"][1].dump(), R"~({"role":"assistant"})~");
}

TEST(OpenAIRequestBody, UserBlocksJoinTextAndToolResultsSuppressTheUserMessage) {
  nlohmann::ordered_json msgs = nlohmann::ordered_json::array();
  detail::append_oai_user_blocks(
      msgs, {ContentBlock::ToolResult{"A", "t", "ra", false}, ContentBlock::Text{"x", std::nullopt},
             ContentBlock::ToolResult{"B", "t", "rb", true}});
  EXPECT_EQ(
      msgs.dump(),
      R"~([{"role":"tool","content":"ra","tool_call_id":"A"},{"role":"tool","content":"rb","tool_call_id":"B"}])~");
  msgs = nlohmann::ordered_json::array();
  detail::append_oai_user_blocks(msgs, {ContentBlock::Text{"a", std::nullopt}, ContentBlock::Text{"", std::nullopt}});
  EXPECT_EQ(msgs.dump(), R"~([{"role":"user","content":"a\n"}])~");
}

TEST(OpenAIRequestBody, UrlsAndAuthenticationHeaders) {
  OpenAIDriver azure = OpenAIDriver("key", "https://r.example//", base::HttpClient()).with_azure(true);
  EXPECT_EQ(azure.chat_url("m"), "https://r.example/m/chat/completions?api-version=2024-10-21");
  OpenAIDriver plain("", "https://x/v1/", base::HttpClient());
  EXPECT_EQ(plain.chat_url("m"), "https://x/v1//chat/completions");

  auto names = [](const std::vector<base::HttpHeader>& h) {
    std::string out;
    for (const auto& x : h) out += x.name + "=" + x.value + ";";
    return out;
  };
  EXPECT_EQ(names(plain.request_headers()), "content-type=application/json;");
  EXPECT_EQ(names(azure.request_headers()), "content-type=application/json;api-key=key;");
  auto extra = OpenAIDriver("k", "u", base::HttpClient()).with_extra_headers({{"X-A", "1"}, {"X-B", "2"}});
  EXPECT_EQ(names(extra.request_headers()), "content-type=application/json;authorization=Bearer k;X-A=1;X-B=2;");
}

// ---- answers -----------------------------------------------------------------------------

FakeAnswer rich_answer() {
  FakeAnswer a;
  a.text = "Här är vädret 🌤 i Oslo";
  a.tool_calls = {{"call_a", "weather", {{"city", "Oslo"}}}, {"call_b", "time", {{"tz", "CET"}}}};
  a.input_tokens = 31;
  a.output_tokens = 9;
  a.cost = 0.25;
  a.delta_chars = 3;
  return a;
}

TEST(OpenAICompletion, StreamedAndPlainAnswersGiveTheSameResponse) {
  FakeProvider fake;
  fake.push(FakeReply::with(rich_answer()));
  auto stream_reply = FakeReply::with(rich_answer());
  stream_reply.split_every(7);  // chunk borders fall inside characters and lines
  fake.push(stream_reply);
  auto d = driver_for(fake);

  auto plain = run(d.complete(simple_request()));
  auto streamed = run_stream(d, simple_request());
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
  ASSERT_TRUE(streamed.result.has_value()) << streamed.result.error().to_string();

  const std::vector<ContentBlock> expected = {
      ContentBlock::Text{"Här är vädret 🌤 i Oslo", std::nullopt},
      ContentBlock::ToolUse{"call_a", "weather", {{"city", "Oslo"}}, std::nullopt},
      ContentBlock::ToolUse{"call_b", "time", {{"tz", "CET"}}, std::nullopt}};
  for (const auto* r : {&*plain, &*streamed.result}) {
    EXPECT_EQ(r->content, expected);
    ASSERT_EQ(r->tool_calls.size(), 2u);
    EXPECT_EQ(r->tool_calls[1].name, "time");
    EXPECT_EQ(r->stop_reason, StopReason::ToolUse);
    EXPECT_EQ(r->usage.input_tokens, 31u);
    EXPECT_EQ(r->usage.output_tokens, 9u);
    EXPECT_EQ(r->provider_cost_usd, 0.25);
  }
  EXPECT_EQ(joined_text(streamed.events), "Här är vädret 🌤 i Oslo");
  auto kinds = event_kinds(streamed.events);
  EXPECT_EQ(kinds.back(), "complete");
  EXPECT_EQ(events_of<llm::ToolUseEnd>(streamed.events).size(), 2u);
  EXPECT_EQ(events_of<llm::ToolUseStart>(streamed.events)[0].id, "call_a");
  std::string args;
  for (const auto& e : events_of<llm::ToolInputDelta>(streamed.events)) args += e.text;
  EXPECT_EQ(args, R"~({"city":"Oslo"}{"tz":"CET"})~");

  auto sent = fake.body(0);
  EXPECT_EQ(sent["logprobs"], true);
  EXPECT_FALSE(sent.contains("stream"));
  EXPECT_EQ(fake.body(1)["stream"], true);
  EXPECT_EQ(fake.model_calls()[0].header("authorization"), "Bearer sk-test");
}

// Long plain messages are written once and copied into later requests: the bytes stay those
// written afresh, and a changed message is written anew.
TEST(OpenAICompletion, RepeatedLongMessagesKeepTheirBytes) {
  FakeProvider fake;
  for (int i = 0; i < 6; ++i) fake.push(FakeReply::text("ok"));
  auto d = driver_for(fake);
  std::string prompt = "Unique prompt of this test. ";
  while (prompt.size() < 6000) prompt += "Quotes \"x\", tabs\t, a control \x01 byte, \xc3\xa9, a bad \xff byte.\n";
  auto request = simple_request();
  std::vector<std::string> written;  // each body as the request body's writer gives it
  const auto send = [&](bool streaming) {
    written.push_back(base::compact_json(d.build_request_body(request, streaming)));
    if (streaming) return run_stream(d, request).result.has_value();
    return run(d.complete(request)).has_value();
  };
  request.system = prompt;
  request.messages = {types::Message::user(prompt + " and the user's part")};
  ASSERT_TRUE(send(false));
  ASSERT_TRUE(send(false));
  request.system = prompt + "changed";
  ASSERT_TRUE(send(false));
  // One byte changed in the middle, the length kept: still another message.
  std::string same_length = prompt;
  same_length[same_length.find("tabs", same_length.size() / 2)] = 'T';
  request.system = same_length;
  ASSERT_TRUE(send(false));
  ASSERT_TRUE(send(true));
  request.system = "short";
  ASSERT_TRUE(send(true));

  const auto calls = fake.model_calls();
  ASSERT_EQ(calls.size(), 6u);
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].body, written[i]) << "request " << i;
  EXPECT_EQ(calls[1].body, calls[0].body);
  for (const auto& c : calls)  // what the writer gives for the same body, member by member
    EXPECT_EQ(nlohmann::ordered_json::parse(c.body).dump(), c.body);
  const auto third = nlohmann::ordered_json::parse(calls[2].body);
  EXPECT_TRUE(third["messages"][0]["content"].get<std::string>().ends_with("changed"));
  EXPECT_EQ(third["messages"][1], nlohmann::ordered_json::parse(calls[0].body)["messages"][1]);
  const auto first_text = nlohmann::ordered_json::parse(calls[0].body)["messages"][0]["content"].get<std::string>();
  const auto fourth_text = nlohmann::ordered_json::parse(calls[3].body)["messages"][0]["content"].get<std::string>();
  EXPECT_EQ(fourth_text.size(), first_text.size());
  EXPECT_NE(fourth_text, first_text);
}

TEST(OpenAICompletion, ThinkTagsReasoningAndFinishReasons) {
  FakeProvider fake;
  auto d = driver_for(fake);
  auto body = [](const std::string& message, const std::string& finish, const std::string& usage) {
    return ScriptedResponse::json(
        200, R"~({"choices":[{"message":)~" + message + R"~(,"finish_reason":)~" + finish + "}]" + usage + "}");
  };
  // think block in the content, finish "stop" with tool calls still EndTurn
  fake.push(FakeReply::raw_response(body(
      R"~({"content":"<think> a </think>Hello","tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":"not json"}}]})~",
      R"~("stop")~", R"~(,"usage":{"prompt_tokens":0,"completion_tokens":0})~")));
  auto r1 = run(d.complete(simple_request()));
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(r1->content[0], ContentBlock(ContentBlock::Thinking{"a"}));
  EXPECT_EQ(r1->content[1], ContentBlock(ContentBlock::Text{"Hello", std::nullopt}));
  EXPECT_EQ(r1->tool_calls[0].input, nlohmann::json::object());
  EXPECT_EQ(r1->stop_reason, StopReason::EndTurn);
  EXPECT_EQ(r1->usage.output_tokens, 1u);  // content without usage counts

  // reasoning only: a Thinking block plus text made from its last paragraph
  fake.push(FakeReply::raw_response(
      body(R"~({"content":null,"reasoning_content":"first\n\n last one "})~", R"~("length")~", "")));
  auto r2 = run(d.complete(simple_request()));
  ASSERT_TRUE(r2.has_value());
  ASSERT_EQ(r2->content.size(), 2u);
  EXPECT_EQ(r2->content[1], ContentBlock(ContentBlock::Text{"last one", std::nullopt}));
  EXPECT_EQ(r2->stop_reason, StopReason::MaxTokens);

  // the same with an empty tool_calls array: no synthesised text
  fake.push(
      FakeReply::raw_response(body(R"~({"content":"","reasoning_content":"r","tool_calls":[]})~", R"~("other")~", "")));
  auto r3 = run(d.complete(simple_request()));
  ASSERT_TRUE(r3.has_value());
  EXPECT_EQ(r3->content.size(), 1u);
  EXPECT_EQ(r3->stop_reason, StopReason::EndTurn);
}

TEST(OpenAICompletion, MalformedAnswersAreParseErrors) {
  FakeProvider fake;
  auto d = driver_for(fake);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"~({"choices":[{"message":{"content":[1]}}]})~", "invalid type"},
      {R"~({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":1}})~",
       "missing field `completion_tokens`"},
      {R"~({"choices":[]})~", "No choices in response"},
      {"{\"choices\":\n[", "at line 2 column"},
  };
  for (const auto& [text, expected] : cases) {
    fake.push(FakeReply::raw_response(ScriptedResponse::json(200, text)));
    auto r = run(d.complete(simple_request()));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind, llm::LlmError::Kind::Parse) << text;
    EXPECT_NE(r.error().message.find(expected), std::string::npos) << r.error().message;
  }
}

// ---- retries -----------------------------------------------------------------------------

TEST(OpenAIRetries, RateLimitsWaitOnTheScheduleThenGiveUp) {
  FastRetries fast;
  FakeProvider fake;
  for (int i = 0; i < 3; ++i) fake.push(FakeReply::rate_limited());
  fake.push(FakeReply::text("finally"));
  for (int i = 0; i < 4; ++i) fake.push(FakeReply::rate_limited());
  auto d = driver_for(fake);

  auto ok = run(d.complete(simple_request()));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->text(), "finally");
  EXPECT_EQ(fast.waits, (std::vector<std::uint64_t>{2000, 4000, 6000}));

  fast.waits.clear();
  auto limited = run_stream(d, simple_request());
  ASSERT_FALSE(limited.result.has_value());
  EXPECT_EQ(limited.result.error(), llm::LlmError::rate_limited(5000));
  EXPECT_TRUE(limited.events.empty());
  EXPECT_EQ(fast.waits, (std::vector<std::uint64_t>{2000, 4000, 6000}));
  EXPECT_EQ(fake.model_calls().size(), 8u);
}

TEST(OpenAIRetries, ParameterRejectionsEditTheBodyBetweenAttempts) {
  FastRetries fast;
  FakeProvider fake;
  llm::CompletionRequest req = simple_request();
  req.max_tokens = 16384;
  req.tools.push_back({"f", "d", {{"type", "object"}}});
  fake.push(FakeReply::error(400, R"~({"error":{"message":"temperature unsupported_parameter"}})~"));
  fake.push(FakeReply::error(400, R"~({"error":{"message":"max_tokens must be less than or equal to `8192`"}})~"));
  fake.push(FakeReply::error(500, "boom"));
  fake.push(FakeReply::text("ok"));
  auto d = driver_for(fake);
  auto r = run(d.complete(req));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(fake.model_calls().size(), 4u);
  EXPECT_TRUE(fake.body(0).contains("temperature"));
  EXPECT_FALSE(fake.body(1).contains("temperature"));
  EXPECT_EQ(fake.body(1)["max_tokens"], 16384);
  EXPECT_EQ(fake.body(2)["max_tokens"], 8192);
  EXPECT_TRUE(fake.body(2).contains("tools"));
  EXPECT_FALSE(fake.body(3).contains("tools"));
  EXPECT_FALSE(fake.body(3).contains("tool_choice"));
  EXPECT_TRUE(fast.waits.empty());

  // Without tools the same 500 is the caller's error.
  fake.push(FakeReply::error(500, "boom"));
  auto failed = run(d.complete(simple_request()));
  EXPECT_THAT(failed, test::HoldsError(llm::LlmError::api(500, "boom")));
}

TEST(OpenAIRetries, StreamOptionsRejectionAndMaxTokensSwitch) {
  FastRetries fast;
  FakeProvider fake;
  fake.push(FakeReply::error(400, "Unrecognized request argument supplied: stream_options"));
  fake.push(FakeReply::error(400, "Unsupported parameter: 'max_tokens'; use 'max_completion_tokens' instead"));
  fake.push(FakeReply::text("ok"));
  auto d = driver_for(fake);
  auto r = run_stream(d, simple_request());
  ASSERT_TRUE(r.result.has_value()) << r.result.error().to_string();
  EXPECT_FALSE(fake.body(1).contains("stream_options"));
  EXPECT_FALSE(fake.body(2).contains("max_tokens"));
  EXPECT_EQ(fake.body(2)["max_completion_tokens"], 1000);
  // the moved limit keeps its place in the body
  EXPECT_EQ(fake.model_calls()[2].body.find("max_completion_tokens") < fake.model_calls()[2].body.find("temperature"),
            true);
}

TEST(OpenAIRetries, GroqFailedGenerationRecoversToolCallsOrText) {
  FastRetries fast;
  auto failed = [](const std::string& gen) {
    nlohmann::json b = {{"error", {{"message", "Failed"}, {"code", "tool_use_failed"}, {"failed_generation", gen}}}};
    return FakeReply::error(400, b.dump());
  };
  FakeProvider fake;
  fake.push(failed(R"~(<function=get_weather{"city":"Rome"}</function> <function=noop></function>)~"));
  fake.push(failed("  just text  "));
  fake.push(failed("<function=broken{"));
  fake.push(FakeReply::text("after retry"));
  auto d = driver_for(fake);

  auto calls = run(d.complete(simple_request()));
  ASSERT_TRUE(calls.has_value());
  ASSERT_EQ(calls->tool_calls.size(), 2u);
  EXPECT_EQ(calls->tool_calls[0].id, "groq_recovered_0");
  EXPECT_EQ(calls->tool_calls[0].input, nlohmann::json({{"city", "Rome"}}));
  EXPECT_EQ(calls->tool_calls[1].name, "noop");
  EXPECT_EQ(calls->stop_reason, StopReason::ToolUse);

  auto text = run_stream(d, simple_request());
  ASSERT_TRUE(text.result.has_value());
  EXPECT_EQ(text.result->text(), "  just text  ");
  EXPECT_TRUE(text.events.empty());

  auto retried = run(d.complete(simple_request()));
  ASSERT_TRUE(retried.has_value());
  EXPECT_EQ(retried->text(), "after retry");
  EXPECT_EQ(fast.waits, (std::vector<std::uint64_t>{1500}));
}

TEST(OpenAIRetries, ProviderErrorsComeBackRawWithStatus) {
  FakeProvider fake;
  fake.push(FakeReply::error(401));
  fake.push(FakeReply::html_outage(502));
  auto d = driver_for(fake);
  auto auth = run(d.complete(simple_request()));
  ASSERT_FALSE(auth.has_value());
  EXPECT_EQ(auth.error().kind, llm::LlmError::Kind::Api);
  EXPECT_EQ(auth.error().status, 401);
  EXPECT_NE(auth.error().message.find("Invalid API key"), std::string::npos);
  auto outage = run(d.complete(simple_request()));
  ASSERT_THAT(outage, test::HoldsError());
  EXPECT_EQ(outage.error().status, 502);
  EXPECT_NE(outage.error().message.find("<!DOCTYPE html>"), std::string::npos);

  OpenAIDriver unreachable("k", "http://127.0.0.1:1/v1", base::HttpClient());
  auto down = run(unreachable.complete(simple_request()));
  EXPECT_THAT(down, test::HoldsError(::testing::Field(&llm::LlmError::kind, llm::LlmError::Kind::Http)));
}

// ---- streaming specifics -----------------------------------------------------------------

ScriptedResponse sse(std::vector<std::string> chunks) { return ScriptedResponse::sse(std::move(chunks)); }

TEST(OpenAIStreaming, LinesCommentsDoneAndUnterminatedLastLine) {
  FakeProvider fake;
  fake.push(FakeReply::raw_response(sse({
      ": keep-alive\r\n\r\nevent: ping\r\n",
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}},{\"delta\":{\"content\":\"b\"}}]}\r\n",
      "data: [DONE]\n",
      "data: not json\n",
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":2}}\n",
      "data: {\"choices\":[{\"delta\":{\"content\":\"never\"}}]}",
  })));
  auto d = driver_for(fake);
  auto r = run_stream(d, simple_request());
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(r.result->text(), "ab");
  EXPECT_EQ(joined_text(r.events), "ab");
  EXPECT_EQ(r.result->usage.input_tokens, 4u);
  EXPECT_EQ(r.result->stop_reason, StopReason::EndTurn);
}

TEST(OpenAIStreaming, ThinkSpansAndReasoningBecomeThinkingDeltas) {
  FakeProvider fake;
  fake.push(FakeReply::raw_response(sse({
      R"~(data: {"choices":[{"delta":{"content":"Hi <thi"}}]})~"
      "\n",
      R"~(data: {"choices":[{"delta":{"content":"nk>plan</think> there"}}]})~"
      "\n",
      R"~(data: {"choices":[{"delta":{"reasoning":"r1","reasoning_content":5}}]})~"
      "\n",
  })));
  auto d = driver_for(fake);
  auto r = run_stream(d, simple_request());
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(joined_text(r.events), "Hi  there");
  std::string thinking;
  for (const auto& t : events_of<llm::ThinkingDelta>(r.events)) thinking += t.text + "|";
  EXPECT_EQ(thinking, "plan|r1|");
  // reasoning present: think-tag text is not added as a second Thinking block
  ASSERT_EQ(r.result->content.size(), 2u);
  EXPECT_EQ(r.result->content[0], ContentBlock(ContentBlock::Thinking{"r1"}));
  EXPECT_EQ(r.result->content[1], ContentBlock(ContentBlock::Text{"Hi  there", std::nullopt}));
  EXPECT_EQ(r.result->usage.output_tokens, 1u);
}

TEST(OpenAIStreaming, ToolCallIndexesAreFilledButBounded) {
  FakeProvider fake;
  fake.push(FakeReply::raw_response(sse({
      R"~(data: {"choices":[{"delta":{"tool_calls":[{"index":2,"id":"c2","function":{"name":"f","arguments":"{\"a\":"}}]}}]})~"
      "\n",
      R"~(data: {"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"arguments":"1}"}}]}}]})~"
      "\n",
      R"~(data: {"choices":[{"delta":{"tool_calls":[{"index":4000000000,"id":"evil","function":{"name":"x"}}]}}]})~"
      "\n",
      R"~(data: {"choices":[{"delta":{"tool_calls":[{"id":"c0","function":{"name":"g","arguments":"{\"cut"}}]}}]})~"
      "\n",
  })));
  auto d = driver_for(fake);
  auto r = run_stream(d, simple_request());
  ASSERT_TRUE(r.result.has_value());
  ASSERT_EQ(r.result->tool_calls.size(), 3u);
  EXPECT_EQ(r.result->tool_calls[0].id, "c0");
  EXPECT_EQ(r.result->tool_calls[0].input, nlohmann::json::object());  // cut off mid-JSON
  EXPECT_EQ(r.result->tool_calls[1].id, "");
  EXPECT_EQ(r.result->tool_calls[2].input, nlohmann::json({{"a", 1}}));
  EXPECT_EQ(r.result->stop_reason, StopReason::ToolUse);
  EXPECT_EQ(events_of<llm::ToolUseEnd>(r.events).size(), 3u);
  for (const auto& s : events_of<llm::ToolUseStart>(r.events)) EXPECT_NE(s.id, "evil");
}

TEST(OpenAIStreaming, CutOffBodyFailsWithoutContentCompleteAndDroppedReceiverIsHarmless) {
  FakeProvider fake;
  FakeAnswer a;
  a.text = "a long answer that will not arrive in full";
  a.delta_chars = 2;
  auto cut = FakeReply::with(a);
  cut.split_every(40).cut_after(400);
  fake.push(cut);
  fake.push(FakeReply::with(a));
  auto d = driver_for(fake);

  auto broken = run_stream(d, simple_request());
  ASSERT_FALSE(broken.result.has_value());
  EXPECT_EQ(broken.result.error().kind, llm::LlmError::Kind::Http);
  EXPECT_FALSE(broken.events.empty());
  EXPECT_NE(event_kinds(broken.events).back(), "complete");

  auto dropped = run_stream(d, simple_request(), 1, 1);
  ASSERT_TRUE(dropped.result.has_value());
  EXPECT_EQ(dropped.result->text(), a.text);
  EXPECT_EQ(dropped.events.size(), 1u);
}

TEST(OpenAIStreaming, LongStreamOfSmallDeltasArrivesWhole) {
  FakeProvider fake;
  FakeAnswer a;
  std::string text;
  while (text.size() < 1024u * 1024u) text += "Ünïcödé text, piece by piece.";
  a.text = text;
  a.delta_chars = 512;
  auto reply = FakeReply::with(a);
  reply.split_every(16 * 1024 + 3);
  fake.push(reply);
  auto d = driver_for(fake);
  auto r = run_stream(d, simple_request(), 1024);
  ASSERT_TRUE(r.result.has_value());
  EXPECT_TRUE(r.result->text() == text);
  EXPECT_TRUE(joined_text(r.events) == text);
}

}  // namespace
}  // namespace kestovan::runtime::drivers
