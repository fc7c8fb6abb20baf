#include "drivers/native_infer.hpp"

#include <gtest/gtest.h>

#include "driver_test_util.hpp"
#include "kestovan/runtime/drivers/create_driver.hpp"
#include "support/fake_infer_service.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::drivers {
namespace {

using nlohmann::json;
using test::HttpTestServer;
using test::ScriptedResponse;
using types::ContentBlock;
using A = types::ContentBlockAlternatives;
namespace fake = test::infer_service;

types::Message msg(types::Role role, types::MessageContent content) {
  types::Message m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

std::vector<std::pair<std::string, std::string>> roles_and_texts(const tpa::InferRequest& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : r.messages) out.emplace_back(m.role, m.content);
  return out;
}

TEST(NativeInferRequest, TheConversationIsFlattenedToTextInItsOrder) {
  llm::CompletionRequest req;
  req.model = "plixlang";
  req.system = "be brief";
  req.messages = {
      msg(types::Role::User, "list my files"),
      msg(types::Role::Assistant,
          types::MessageContent::Blocks{
              ContentBlock(A::Text{"looking", std::nullopt}),
              ContentBlock(A::ToolUse{"t1", "file_read", json{{"path", "a.txt"}}, std::nullopt})}),
      msg(types::Role::User, types::MessageContent::Blocks{ContentBlock(A::Image{"image/png", "AAAA"})}),
      msg(types::Role::User, types::MessageContent::Blocks{ContentBlock(A::ToolResult{"t1", "file_read", "", false})}),
      msg(types::Role::User, types::MessageContent::Blocks{ContentBlock(A::ToolResult{"t1", "file_read", "hi", false}),
                                                           ContentBlock(A::Text{"", std::nullopt})}),
      msg(types::Role::System, "inline system"),
  };
  req.tools = {{"file_read", "reads", json{{"type", "object"}}}, {"file_list", "lists", json{{"type", "object"}}}};
  const auto r = infer_request_from_completion(req);
  EXPECT_EQ(roles_and_texts(r), (std::vector<std::pair<std::string, std::string>>{
                                    {"system", "be brief"},
                                    {"user", "list my files"},
                                    {"assistant", "looking\n\n[tool_use file_read] {\"path\":\"a.txt\"}"},
                                    {"user", "hi\n"},
                                    {"system", "inline system"},
                                }));
  ASSERT_EQ(r.constraints.tool_contracts.size(), 2u);
  EXPECT_EQ(r.constraints.tool_contracts[0].name, "file_read");
  EXPECT_EQ(r.constraints.tool_contracts[1].name, "file_list");
  EXPECT_EQ(r.constraints.tool_contracts[0].input_schema, (json{{"type", "object"}}));
  EXPECT_EQ(r.model.hint, "plixlang");
  EXPECT_TRUE(r.policy.suppress_tools_for_turn.has_value());
  ASSERT_TRUE(r.tool_patch_profiles.has_value());
  EXPECT_EQ(r.tool_patch_profiles->size(), 13u);
  EXPECT_EQ(r.tool_patch_profiles->at("CODE_DEBUG_FLOOR"), r.tool_patch_profiles->at("PLIX_DETERMINISTIC_FLOOR"));
  EXPECT_EQ(r.tool_patch_profiles->at("CODE_DEBUG_FLOOR").size(), 19u);

  llm::CompletionRequest no_user;
  no_user.system = "s";
  no_user.messages = {msg(types::Role::Assistant, "a")};
  EXPECT_FALSE(infer_request_from_completion(no_user).policy.suppress_tools_for_turn.has_value());
  no_user.system = "";
  EXPECT_EQ(infer_request_from_completion(no_user).messages.size(), 1u);
}

llm::CompletionRequest infer_hello() {
  llm::CompletionRequest req;
  req.model = "plixlang";
  req.messages = {msg(types::Role::User, "hello")};
  return req;
}

TEST(NativeInferDriver, CompleteMapsTheAnswerAndPassesToolCallsOn) {
  HttpTestServer server;
  server.enqueue("POST", "/tessik/v1/infer",
                 fake::json_answer(fake::answer("done",
                                                json::array({{{"name", "file_list"}, {"args", {{"path", "."}}}},
                                                             {{"name", "file_read"}, {"args", nullptr}}}),
                                                5, 7, 0.25)));
  server.enqueue("POST", "/tessik/v1/infer", fake::json_answer(fake::answer("")));
  NativeInferDriver driver(server.base_url() + "/tessik/v1/infer/", "k1", base::HttpClient());
  EXPECT_EQ(driver.base_url(), server.base_url());

  auto first = testing::run(driver.complete(infer_hello()));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->text(), "done");
  ASSERT_EQ(first->tool_calls.size(), 2u);
  EXPECT_EQ(first->tool_calls[0].name, "file_list");
  EXPECT_EQ(first->tool_calls[0].input, (json{{"path", "."}}));
  EXPECT_EQ(first->tool_calls[1].input, json::object());
  EXPECT_NE(first->tool_calls[0].id, first->tool_calls[1].id);
  EXPECT_EQ(first->content.size(), 3u);
  EXPECT_EQ(first->stop_reason, types::StopReason::ToolUse);
  EXPECT_EQ(first->usage.input_tokens, 5u);
  EXPECT_EQ(first->usage.output_tokens, 7u);
  EXPECT_EQ(first->provider_cost_usd, 0.25);

  auto empty = testing::run(driver.complete(infer_hello()));
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->content.size(), 1u);
  EXPECT_EQ(empty->text(), "");
  EXPECT_EQ(empty->stop_reason, types::StopReason::EndTurn);
  EXPECT_FALSE(empty->provider_cost_usd.has_value());

  auto sent = server.requests_to("/tessik/v1/infer");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer k1");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  auto body = json::parse(sent[0].body);
  EXPECT_EQ(body["messages"], json::parse(R"([{"role":"user","content":"hello"}])"));
}

TEST(NativeInferDriver, FailuresBecomeTheirErrorKinds) {
  HttpTestServer server;
  server.enqueue("POST", "/tessik/v1/infer", ScriptedResponse::text(503, "busy"));
  server.enqueue("POST", "/tessik/v1/infer", ScriptedResponse::json(200, R"({"output":{}})"));
  server.enqueue("POST", "/tessik/v1/infer", ScriptedResponse::text(200, "not json"));
  NativeInferDriver driver(server.base_url(), std::nullopt, base::HttpClient());
  auto busy = testing::run(driver.complete(infer_hello()));
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().kind, llm::LlmError::Kind::Api);
  EXPECT_EQ(busy.error().status, 503);
  EXPECT_EQ(busy.error().message, "busy");
  for (int i = 0; i < 2; ++i) {
    auto bad = testing::run(driver.complete(infer_hello()));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, llm::LlmError::Kind::Parse);
  }
  EXPECT_FALSE(server.requests()[0].has_header("Authorization"));

  NativeInferDriver nowhere("http://127.0.0.1:1", std::nullopt, base::HttpClient());
  auto refused = testing::run(nowhere.complete(infer_hello()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, llm::LlmError::Kind::Http);
}

std::string text_of(const std::vector<llm::StreamEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (const auto* t = std::get_if<llm::TextDelta>(&e)) out += "[" + t->text + "]";
    if (const auto* p = std::get_if<llm::PhaseChange>(&e)) out += "<" + p->phase + ":" + p->detail.value_or("-") + ">";
    if (std::holds_alternative<llm::ContentComplete>(e)) out += "|done";
  }
  return out;
}

TEST(NativeInferDriver, AStreamCutAtEveryByteGivesTheSameEventsAndAnswer) {
  const std::string body =
      ": keep-alive\r\nevent: x\r\n" +
      fake::event_stream({fake::phase("plan", "step ü"), fake::delta("héllo "), fake::delta(""),
                          json{{"stream", true}, {"other", 1}}, json::array({1})}) +
      "data: not json\n\ndata: [DONE]\r\n\r\n" +
      fake::event_stream({fake::delta("wörld"), fake::answer("héllo wörld", json::array(), 3, 4)}) +
      "data: {\"stream\":true,\"delta\":\"after the end\"}\n";
  for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{0}}) {
    HttpTestServer server;
    server.enqueue("POST", "/tessik/v1/infer/stream", fake::stream_answer(body, cut));
    NativeInferDriver driver(server.base_url(), std::nullopt, base::HttpClient());
    auto run = testing::run_stream(driver, infer_hello());
    ASSERT_TRUE(run.result.has_value()) << cut << ": " << run.result.error().to_string();
    EXPECT_EQ(run.result->text(), "héllo wörld");
    EXPECT_EQ(run.result->usage.output_tokens, 4u);
    EXPECT_EQ(text_of(run.events), "<plan:step ü>[héllo ][wörld]|done") << cut;
  }
}

TEST(NativeInferDriver, StreamErrorsEndTheCallWithoutDone) {
  struct Case {
    ScriptedResponse answer;
    llm::LlmError::Kind kind;
    std::uint16_t status;
    std::string message;
  };
  std::vector<Case> cases = {
      {ScriptedResponse::text(503, "down"), llm::LlmError::Kind::Api, 503, "down"},
      {fake::stream_answer(fake::event_stream({fake::delta("a"), {{"error", {{"message", "boom"}}}}})),
       llm::LlmError::Kind::Api, 502, "boom"},
      {fake::stream_answer(fake::event_stream({{{"error", "x"}}})), llm::LlmError::Kind::Api, 502,
       "infer stream error"},
      {fake::stream_answer(fake::event_stream({fake::delta("a")})), llm::LlmError::Kind::Parse, 0,
       "infer stream ended without a complete InferResponse"},
      {fake::stream_answer("data: " + fake::answer("no line end").dump()), llm::LlmError::Kind::Parse, 0,
       "infer stream ended without a complete InferResponse"},
  };
  for (auto& c : cases) {
    HttpTestServer server;
    server.enqueue("POST", "/tessik/v1/infer/stream", c.answer);
    NativeInferDriver driver(server.base_url(), std::nullopt, base::HttpClient());
    auto run = testing::run_stream(driver, infer_hello());
    ASSERT_FALSE(run.result.has_value()) << c.message;
    EXPECT_EQ(run.result.error().kind, c.kind) << c.message;
    EXPECT_EQ(run.result.error().status, c.status) << c.message;
    EXPECT_EQ(run.result.error().message, c.message);
    EXPECT_EQ(text_of(run.events).find("|done"), std::string::npos) << c.message;
  }
}

TEST(NativeInferDriver, AGoneReceiverDoesNotStopTheStream) {
  HttpTestServer server;
  std::vector<json> events;
  for (int i = 0; i < 50; ++i) events.push_back(fake::delta("p" + std::to_string(i)));
  events.push_back(fake::answer("whole"));
  server.enqueue("POST", "/tessik/v1/infer/stream", fake::stream_answer(fake::event_stream(events), 64));
  NativeInferDriver driver(server.base_url(), std::nullopt, base::HttpClient());
  auto run = testing::run_stream(driver, infer_hello(), 2, 3);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->text(), "whole");
  EXPECT_EQ(run.events.size(), 3u);
}

TEST(NativeInferDriver, SessionCallsUseTheirEndpoints) {
  HttpTestServer server;
  const std::string id = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  server.enqueue("POST", "/tessik/v1/infer/session", fake::json_answer(fake::session(id, 1)));
  server.enqueue("POST", "/tessik/v1/infer/session/" + id + "/turn", fake::json_answer(fake::answer("turn")));
  server.enqueue("POST", "/tessik/v1/infer/session/" + id + "/stream",
                 fake::stream_answer(fake::event_stream({fake::delta("s"), fake::answer("streamed")})));
  server.enqueue("PATCH", "/tessik/v1/infer/session/" + id, fake::json_answer(fake::session(id, 2)));
  server.enqueue("DELETE", "/tessik/v1/infer/session/" + id, ScriptedResponse::text(500, "ignored"));
  NativeInferDriver driver(server.base_url() + "/", "key", base::HttpClient());
  const auto uuid = *base::Uuid::parse(id);

  tpa::InferRequest request = infer_request_from_completion(infer_hello());
  auto created = testing::run(driver.create_infer_session(tpa::infer_session_create_body_from_infer_request(request)));
  ASSERT_TRUE(created.has_value()) << created.error().message;
  EXPECT_EQ(created->session_id, uuid);
  tpa::InferSessionTurnRequest turn;
  turn.messages = {{"user", "again"}};
  auto plain = testing::run(driver.turn_infer_with_stream(uuid, turn, std::nullopt));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->output.text, "turn");
  auto [tx, rx] = llm::make_stream_channel(8);
  auto streamed = testing::run(driver.turn_infer_with_stream(uuid, turn, tx));
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(streamed->output.text, "streamed");
  tpa::InferSessionPatchRequest patch;
  patch.previous_bundle_version = 1;
  auto patched = testing::run(driver.patch_infer_session(uuid, patch));
  ASSERT_TRUE(patched.has_value());
  EXPECT_EQ(patched->bundle_version, 2u);
  testing::run(driver.delete_infer_session(uuid, "  t 1/x "));
  testing::run(driver.delete_infer_session(uuid, "   "));

  std::vector<std::string> seen;
  for (const auto& r : server.requests()) {
    seen.push_back(r.method + " " + r.target);
    EXPECT_EQ(r.header("Authorization"), "Bearer key") << r.target;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "POST /tessik/v1/infer/session",
                      "POST /tessik/v1/infer/session/" + id + "/turn",
                      "POST /tessik/v1/infer/session/" + id + "/stream",
                      "PATCH /tessik/v1/infer/session/" + id,
                      "DELETE /tessik/v1/infer/session/" + id + "?tenant_id=t+1%2Fx",
                      "DELETE /tessik/v1/infer/session/" + id,
                  }));
  EXPECT_EQ(json::parse(server.requests()[1].body)["messages"][0]["content"], "again");

  NativeInferDriver nowhere("http://127.0.0.1:1", std::nullopt, base::HttpClient());
  testing::run(nowhere.delete_infer_session(uuid));
}

TEST(NativeInferDriver, SessionModeAndToolSurfaceRules) {
  test::EnvGuard url{"TESSIK_NATIVE_INFER_URL", std::nullopt};
  const std::optional<std::string> local = "http://127.0.0.1:8787";
  struct Case {
    std::optional<std::string> mode;
    bool on;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, true},
                                         {"", true},
                                         {"  yes ", true},
                                         {"EXPERIMENTAL", true},
                                         {"0", false},
                                         {"false", false},
                                         {"maybe", false}}) {
    test::EnvGuard mode{"TESSIK_INFER_SESSION_MODE", c.mode};
    EXPECT_EQ(NativeInferDriver::infer_session_protocol_enabled("plixlang", local, "plixlang"), c.on)
        << c.mode.value_or("<unset>");
    EXPECT_FALSE(NativeInferDriver::infer_session_protocol_enabled("openai", local, "plixlang"));
    EXPECT_FALSE(NativeInferDriver::infer_session_protocol_enabled("plixlang", local, "gpt-4o"));
  }
  EXPECT_EQ(tool_surface_from_manifest_metadata({{"tool_surface", 1}, {"plix_tool_surface", nullptr}}), json(nullptr));
  EXPECT_EQ(tool_surface_from_manifest_metadata({{"tool_surface", 1}}), json(1));
  EXPECT_FALSE(tool_surface_from_manifest_metadata({{"Tool_Surface", 1}}).has_value());

  for (const auto& [first, second, expected] :
       std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>>{
           {" k1 ", "k2", "k1"}, {"  ", "k2", "k2"}, {std::nullopt, std::nullopt, std::nullopt}}) {
    test::EnvGuard a{"TESSIK_NATIVE_INFER_API_KEY", first};
    test::EnvGuard b{"TESSIK_API_KEY", second};
    EXPECT_EQ(NativeInferDriver::control_plane_api_key_from_env(), expected);
  }
}

TEST(NativeInferDriver, TheFactoryBuildsItForTheServiceStack) {
  HttpTestServer server;
  server.enqueue("POST", "/tessik/v1/infer", fake::json_answer(fake::answer("from the service")));
  test::EnvGuard url{"TESSIK_NATIVE_INFER_URL", server.base_url() + "/tessik/v1/infer"};
  test::EnvGuard key{"TESSIK_NATIVE_INFER_API_KEY", std::nullopt};
  test::EnvGuard key2{"TESSIK_API_KEY", "shared"};
  DriverConfig c;
  c.provider = "plixlang";
  c.model = "plixlang";
  auto driver = create_driver(c);
  ASSERT_TRUE(driver.has_value()) << driver.error().to_string();
  auto answer = testing::run((*driver)->complete(infer_hello()));
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  EXPECT_EQ(answer->text(), "from the service");
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer shared");
}

}  // namespace
}  // namespace kestovan::runtime::drivers
