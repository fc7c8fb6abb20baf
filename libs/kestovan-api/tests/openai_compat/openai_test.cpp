// The OpenAI-compatible routes: the request's reading and the agent a model names, the
// chunk numbering, then both routes over loopback against a scripted kernel.

#include <gtest/gtest.h>

#include <set>

#include "../ws/chat_kernel.hpp"
#include "openai_compat/openai_shapes.hpp"

namespace kestovan::api::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace oc = openai_compat;

std::optional<std::string> input_of(const Json& messages) {
  auto r = oc::parse_chat_request(Json{{"model", "m"}, {"messages", messages}});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? r->input : std::nullopt;
}

TEST(ChatRequest, TheLastUserMessageIsTheInput) {
  EXPECT_EQ(input_of(Json::parse(R"([{"role":"user","content":"A"},{"role":"assistant","content":"B"}])")), "A");
  EXPECT_EQ(input_of(Json::parse(R"([{"role":"system","content":"S"}])")), std::nullopt);
  EXPECT_EQ(input_of(Json::parse(R"([{"role":"user","content":"A"},{"role":"user","content":null}])")), "A");
  EXPECT_EQ(input_of(Json::parse(R"([{"role":"tool","content":"T"}])")), "T");
  EXPECT_EQ(input_of(Json::parse(
                R"([{"role":"user","content":[{"type":"text","text":"Hello"},{"type":"text","text":"World"}]}])")),
            "HelloWorld");
  // A data-URL image keeps its message (which then has no text); a web image drops it.
  EXPECT_EQ(
      input_of(Json::parse(
          R"([{"role":"user","content":"A"},{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]}])")),
      std::nullopt);
  EXPECT_EQ(
      input_of(Json::parse(
          R"([{"role":"user","content":"A"},{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x/y.png"}}]}])")),
      "A");
  EXPECT_EQ(input_of(Json::parse(R"([{"role":"user","content":""}])")), std::nullopt);
}

TEST(ChatRequest, ShapeErrorsAreRefusedWhole) {
  const std::vector<std::string> bad = {
      R"({"messages":[]})",
      R"({"model":"m"})",
      R"({"model":"m","messages":[{"content":"x"}]})",
      R"({"model":"m","messages":[{"role":"user","content":5}]})",
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"audio"}]}]})",
      R"({"model":"m","messages":[],"stream":"yes"})",
      R"({"model":"m","messages":[],"max_tokens":-1})",
  };
  for (const auto& b : bad) {
    auto r = oc::parse_chat_request(Json::parse(b));
    ASSERT_FALSE(r.has_value()) << b;
    EXPECT_TRUE(r.error().starts_with("Failed to deserialize the JSON body into the target type")) << r.error();
  }
  auto r = oc::parse_chat_request(Json::parse(R"({"model":"m","messages":[{"role":"user","content":5}]})"));
  EXPECT_NE(r.error().find("data did not match any variant of untagged enum OaiContent"), std::string::npos);
}

TEST(ChatRequest, ModelFormsResolveExactly) {
  kestovan::test::TempHome home;
  ChatKernel kernel(home.data_home());
  auto scout = kernel.add_agent("scout");
  auto& reg = kernel.registry();
  for (const std::string& model : {std::string("duskwell:scout"), std::string("scout"), scout.to_string(),
                                   "{" + scout.to_string() + "}", "urn:uuid:" + scout.to_string()}) {
    auto r = oc::resolve_agent(reg, model);
    ASSERT_TRUE(r) << model;
    EXPECT_EQ(r->id, scout);
    EXPECT_EQ(r->name, "scout");
  }
  EXPECT_FALSE(oc::resolve_agent(reg, "Scout"));
  EXPECT_FALSE(oc::resolve_agent(reg, "duskwell:"));
  // A well-formed id of no agent falls through to a name lookup of its text.
  auto unknown = types::AgentId::generate().to_string();
  EXPECT_FALSE(oc::resolve_agent(reg, unknown));
  auto named = kernel.add_agent(unknown);
  EXPECT_EQ(oc::resolve_agent(reg, unknown)->id, named);
}

TEST(ChunkRelay, ToolCallsAreNumberedPerModelCall) {
  oc::ChunkRelay relay;
  auto idx = [](const std::optional<nlohmann::ordered_json>& d) { return (*d)["tool_calls"][0]["index"].get<int>(); };
  EXPECT_EQ(idx(relay.on_event(llm::ToolInputDelta{"early"})), 0);
  auto first = relay.on_event(llm::ToolUseStart{"c1", "a"});
  EXPECT_EQ(first->dump(),
            R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"a","arguments":""}}]})");
  EXPECT_EQ(idx(relay.on_event(llm::ToolUseStart{"c2", "b"})), 1);
  EXPECT_EQ(relay.on_event(llm::ToolInputDelta{"{}"})->dump(),
            R"({"tool_calls":[{"index":1,"function":{"arguments":"{}"}}]})");
  EXPECT_FALSE(relay.on_event(llm::ToolUseEnd{"c2", "b", Json::object()}));
  EXPECT_FALSE(relay.on_event(llm::ContentComplete{types::StopReason::EndTurn, {}}));
  EXPECT_EQ(idx(relay.on_event(llm::ToolUseStart{"c3", "c"})), 2);
  EXPECT_FALSE(relay.on_event(llm::ContentComplete{types::StopReason::ToolUse, {}}));
  EXPECT_EQ(idx(relay.on_event(llm::ToolUseStart{"c4", "d"})), 0);
  EXPECT_EQ(relay.on_event(llm::TextDelta{""})->dump(), R"({"content":""})");

  oc::CompletionIds ids{"chatcmpl-x", 7};
  EXPECT_EQ(oc::make_chunk(ids, "scout", nlohmann::ordered_json::object(), "stop"),
            R"({"id":"chatcmpl-x","object":"chat.completion.chunk","created":7,"model":"scout",)"
            R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
}

// ---- over loopback ------------------------------------------------------------------------------

class OpenAiRouteTest : public ::testing::Test {
 protected:
  kestovan::test::TempHome home;
  std::shared_ptr<ChatKernel> kernel = std::make_shared<ChatKernel>(home.data_home());
  std::unique_ptr<ApiServer> server;
  types::AgentId agent = kernel->add_agent("scout");

  void SetUp() override {
    RouterOptions o;
    o.rate_limit.burst = 1'000'000;
    server = std::make_unique<ApiServer>(kernel, std::move(o));
  }
  ClientResponse post(const Json& body) {
    HttpClient c("127.0.0.1", server->port());
    return c.post_json("/v1/chat/completions", body.dump());
  }
  static Json chat(std::string model, bool stream = false) {
    return Json{{"model", std::move(model)}, {"stream", stream}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  }
};

std::vector<std::string> sse_data(const std::string& body) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = body.find("data: ", pos)) != std::string::npos) {
    auto end = body.find("\n\n", pos);
    out.push_back(body.substr(pos + 6, end - pos - 6));
    pos = end;
  }
  return out;
}

TEST_F(OpenAiRouteTest, OneAnswerAndItsErrors) {
  kernel->script.result = loop_result("<think>plan</think>Hello there", 11, 3);
  auto res = post(chat("duskwell:scout"));
  ASSERT_EQ(res.status, 200) << res.body;
  auto body = res.json();
  EXPECT_EQ(body["object"], "chat.completion");
  EXPECT_EQ(body["model"], "scout");
  EXPECT_TRUE(body["id"].get<std::string>().starts_with("chatcmpl-"));
  EXPECT_EQ(body["choices"][0], (Json{{"finish_reason", "stop"},
                                      {"index", 0},
                                      {"message", {{"content", "Hello there"}, {"role", "assistant"}}}}));
  EXPECT_EQ(body["usage"], (Json{{"completion_tokens", 3}, {"prompt_tokens", 11}, {"total_tokens", 14}}));

  auto missing = post(chat("Scout"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), (Json{{"error",
                                   {{"code", "model_not_found"},
                                    {"message", "No agent found for model 'Scout'"},
                                    {"type", "invalid_request_error"}}}}));
  auto no_user = post(Json{{"model", "scout"}, {"messages", {{{"role", "system"}, {"content", "s"}}}}});
  EXPECT_EQ(no_user.status, 400);
  EXPECT_EQ(no_user.json()["error"]["code"], "missing_message");
  EXPECT_EQ(post(Json{{"model", "scout"}}).status, 422);

  kernel->script.result = std::unexpected(std::string("Internal error: provider key sk-secret rejected"));
  auto failed = post(chat(agent.to_string()));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json(), (Json{{"error", {{"message", "Agent processing failed"}, {"type", "server_error"}}}}));
}

TEST_F(OpenAiRouteTest, StreamedAnswer) {
  kernel->script.events = {{0ms, llm::TextDelta{"Hel"}},
                           {0ms, llm::ToolUseStart{"c1", "web_search"}},
                           {0ms, llm::ToolInputDelta{"{}"}},
                           {0ms, llm::PhaseChange{"tools", std::nullopt}},
                           {0ms, llm::TextDelta{"lo"}}};
  kernel->script.result = loop_result("Hello", 1, 1);
  auto res = post(chat("scout", true));
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-type"), "text/event-stream");
  EXPECT_EQ(res.header("cache-control"), "no-cache");
  auto events = sse_data(res.body);
  ASSERT_EQ(events.size(), 7u) << res.body;
  auto first = Json::parse(events[0]);
  EXPECT_EQ(first["choices"][0]["delta"], (Json{{"role", "assistant"}}));
  EXPECT_TRUE(first["choices"][0]["finish_reason"].is_null());
  EXPECT_EQ(Json::parse(events[1])["choices"][0]["delta"]["content"], "Hel");
  EXPECT_EQ(Json::parse(events[2])["choices"][0]["delta"]["tool_calls"][0]["function"]["name"], "web_search");
  EXPECT_EQ(Json::parse(events[4])["choices"][0]["delta"]["content"], "lo");
  auto stop = Json::parse(events[5]);
  EXPECT_EQ(stop["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(stop["id"], first["id"]);
  EXPECT_EQ(events[6], "[DONE]");

  kernel->start_error = "Agent not found: x";
  auto refused = post(chat("scout", true));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.json()["error"]["message"], "Streaming setup failed: Agent not found: x");
}

TEST_F(OpenAiRouteTest, AFailureMidStreamEndsWithOneErrorEvent) {
  kernel->script.events = {{0ms, llm::TextDelta{"partial"}}};
  kernel->script.result = std::unexpected(std::string("API error (500): upstream broke"));
  auto res = post(chat("scout", true));
  ASSERT_EQ(res.status, 200);
  auto events = sse_data(res.body);
  ASSERT_EQ(events.size(), 3u) << res.body;
  EXPECT_EQ(Json::parse(events[2]),
            (Json{{"error", {{"message", "Agent processing failed"}, {"type", "server_error"}}}}));
  EXPECT_EQ(res.body.find("[DONE]"), std::string::npos);
}

TEST_F(OpenAiRouteTest, ModelListNamesEveryAgent) {
  kernel->add_agent("idle", types::AgentState::Suspended);
  auto res = get(server->port(), "/v1/models");
  ASSERT_EQ(res.status, 200);
  auto body = res.json();
  EXPECT_EQ(body["object"], "list");
  std::set<std::string> ids;
  for (const auto& m : body["data"]) {
    ids.insert(m["id"].get<std::string>());
    EXPECT_EQ(m["owned_by"], "duskwell");
    EXPECT_EQ(m["object"], "model");
    EXPECT_EQ(m["created"], body["data"][0]["created"]);
  }
  EXPECT_EQ(ids, (std::set<std::string>{"duskwell:scout", "duskwell:idle"}));
}

}  // namespace
}  // namespace kestovan::api::test
