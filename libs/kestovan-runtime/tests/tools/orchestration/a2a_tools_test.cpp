#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "kernel_handle_stub.hpp"
#include "kestovan/runtime/graph/graph_memory_writer.hpp"
#include "kestovan/runtime/tools/orchestration/orchestration_tools.hpp"
#include "plix/memory/store.hpp"
#include "support/async.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "tools/file_fixture.hpp"

namespace kestovan::runtime::tools {
namespace {

using nlohmann::json;
using test::ScriptedResponse;

class A2aKernel : public kestovan::test::StubKernelHandle {
 public:
  std::vector<std::string> allowed;
  std::map<std::string, std::string> known;
  std::vector<std::string> ssrf_allowed_hosts() override { return allowed; }
  std::optional<std::string> get_a2a_agent_url(std::string_view name) override {
    auto it = known.find(std::string(name));
    if (it == known.end()) return std::nullopt;
    return it->second;
  }
};

json card_for(const std::string& url, json interfaces = json::array()) {
  return json{{"name", "peer"},
              {"description", "a fake peer"},
              {"url", url},
              {"version", "1"},
              {"capabilities", {{"streaming", false}, {"pushNotifications", false}, {"stateTransitionHistory", false}}},
              {"skills", json::array()},
              {"supportedInterfaces", interfaces},
              {"extra", "ignored"}};
}

const json kTaskReply = {{"jsonrpc", "2.0"},
                         {"id", 1},
                         {"result", {{"id", "task-1"}, {"status", {{"state", "completed"}, {"message", nullptr}}}}}};

class A2aToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.enqueue("GET", "/.well-known/agent.json",
                   ScriptedResponse::json(200, card_for(server.base_url() + "/rpc").dump()));
    server.enqueue("POST", "/rpc", ScriptedResponse::json(200, kTaskReply.dump()));
  }
  OrchestrationCall call() {
    OrchestrationCall c;
    c.kernel = &kernel;
    c.caller_agent_id = "caller";
    return c;
  }
  ToolOutcome run(boost::asio::awaitable<ToolOutcome> body) { return kestovan::test::run(std::move(body)); }

  test::HttpTestServer server;
  A2aKernel kernel;
};

TEST_F(A2aToolsTest, ModelGivenUrlsNeedTheOperatorsAllowList) {
  const std::string ssrf = "SSRF blocked: URL resolves to a private or metadata address";
  EXPECT_EQ(run(tool_a2a_discover(json::object(), call())).error(), "Missing 'url' parameter");
  EXPECT_EQ(run(tool_a2a_discover(json{{"url", server.base_url()}}, call())).error(), ssrf);
  EXPECT_EQ(run(tool_a2a_discover(json{{"url", "file:///etc/passwd"}}, call())).error(), ssrf);
  EXPECT_EQ(run(tool_a2a_send(json{{"message", "hi"}, {"agent_url", server.base_url() + "/rpc"}}, call())).error(),
            ssrf);
  EXPECT_EQ(server.request_count(), 0u);

  kernel.allowed = {"127.0.0.1"};
  auto card = run(tool_a2a_discover(json{{"url", server.base_url() + "/"}}, call()));
  ASSERT_TRUE(card) << card.error();
  EXPECT_TRUE(card->starts_with("{\n  \"name\": \"peer\",\n  \"description\""));
  EXPECT_EQ(card->find("extra"), std::string::npos);

  auto task = run(tool_a2a_send(json{{"message", "hi"}, {"agent_url", server.base_url() + "/rpc"}}, call()));
  ASSERT_TRUE(task) << task.error();
  EXPECT_EQ(*task,
            "{\n  \"id\": \"task-1\",\n  \"sessionId\": null,\n  \"status\": {\n    \"state\": \"completed\",\n    "
            "\"message\": null\n  },\n  \"messages\": [],\n  \"artifacts\": []\n}");
  EXPECT_EQ(
      server.requests_to("/rpc").back().body,
      R"({"id":1,"jsonrpc":"2.0","method":"tasks/send","params":{"message":{"parts":[{"text":"hi","type":"text"}],"role":"user"},"sessionId":null}})");

  server.enqueue("POST", "/err", ScriptedResponse::json(200, R"({"error":{"code":-32000,"message":"nope"}})"));
  EXPECT_EQ(run(tool_a2a_send(json{{"message", "x"}, {"agent_url", server.base_url() + "/err"}}, call())).error(),
            R"(A2A error: {"code":-32000,"message":"nope"})");
  server.enqueue("POST", "/empty", ScriptedResponse::json(200, "{}"));
  EXPECT_EQ(run(tool_a2a_send(json{{"message", "x"}, {"agent_url", server.base_url() + "/empty"}}, call())).error(),
            "Empty A2A response");
}

TEST_F(A2aToolsTest, ByNameReachesAPrivatePeerButNeverMetadata) {
  EXPECT_EQ(run(tool_a2a_send(json{{"message", "hi"}, {"agent_name", "peer"}}, call())).error(),
            "No known A2A agent with name 'peer'. Use a2a_discover first or provide agent_url directly.");
  EXPECT_EQ(run(tool_a2a_send(json{{"message", "hi"}}, call())).error(),
            "Missing 'agent_url' or 'agent_name' parameter");
  OrchestrationCall none = call();
  none.kernel = nullptr;
  EXPECT_EQ(run(tool_a2a_send(json::object(), none)).error(), std::string(kNoKernelText));

  kernel.known["peer"] = server.base_url() + "/rpc";
  auto task = run(tool_a2a_send(json{{"message", "hi"}, {"agent_name", "peer"}, {"session_id", "s1"}}, call()));
  ASSERT_TRUE(task) << task.error();
  EXPECT_NE(server.requests_to("/rpc").back().body.find("\"sessionId\":\"s1\""), std::string::npos);
  kernel.known["meta"] = "http://169.254.169.254/rpc";
  auto meta = run(tool_a2a_send(json{{"message", "hi"}, {"agent_name", "meta"}}, call()));
  ASSERT_FALSE(meta);
  EXPECT_TRUE(meta.error().starts_with("A2A send_task failed: SSRF blocked")) << meta.error();
}

// A successful send leaves an episode in the caller's graph memory naming the peer; a failed one
// leaves nothing, and a call without an opener records nothing at all.
TEST_F(A2aToolsTest, SuccessfulSendsAreRecordedInTheCallersGraphMemory) {
  kestovan::test::TempDir home;
  graph::GraphMemoryWriterOpener opener(graph::WriterOptions{.home = home.path()});
  kernel.allowed = {"127.0.0.1"};
  kernel.known["peer"] = server.base_url() + "/rpc";
  OrchestrationCall c = call();
  ASSERT_TRUE(run(tool_a2a_send(json{{"message", "hi"}, {"agent_url", server.base_url() + "/rpc"}}, c)));
  EXPECT_FALSE(std::filesystem::exists(opener.expected_db_path("caller")));
  c.graph_memory = &opener;
  ASSERT_TRUE(run(tool_a2a_send(json{{"message", "hi"}, {"agent_url", server.base_url() + "/rpc"}}, c)));
  ASSERT_TRUE(run(tool_a2a_send(json{{"message", "hi"}, {"agent_name", "peer"}}, c)));
  server.enqueue("POST", "/err", ScriptedResponse::json(200, R"({"error":{"code":-32000,"message":"nope"}})"));
  ASSERT_FALSE(run(tool_a2a_send(json{{"message", "x"}, {"agent_url", server.base_url() + "/err"}}, c)));

  auto store = plix::memory::SqliteGraphStore::open(opener.expected_db_path("caller"));
  ASSERT_TRUE(store) << store.error();
  std::multiset<std::string> targets;
  auto episodes = (*store)->find_by_type("episode");
  ASSERT_TRUE(episodes) << episodes.error();
  for (const auto& n : *episodes) {
    const auto* ep = n.node_type.get_if<plix::memory::EpisodicNode>();
    ASSERT_TRUE(ep && ep->delegation_to);
    EXPECT_EQ(ep->tool_calls, std::vector<std::string>{"a2a_send"});
    targets.insert(*ep->delegation_to);
  }
  EXPECT_EQ(targets, (std::multiset<std::string>{"external-a2a-agent", "peer"}));
}

TEST_F(A2aToolsTest, HermesPeerOverEachBinding) {
  kestovan::test::TempDir home;
  kestovan::test::EnvGuard hermes("HERMES_HOME", home.path().string());
  json status = json::parse(tool_hermes_a2a_status().value());
  EXPECT_EQ(status["config_exists"], false);
  EXPECT_EQ(status["ok"], false);
  EXPECT_TRUE(status["hint"].get<std::string>().starts_with("Nous Hermes Agent does not ship an A2A listener yet"));
  EXPECT_TRUE(run(tool_a2a_send_hermes(json{{"message", "hi"}}, call()))
                  .error()
                  .starts_with("Hermes A2A config not found at "));

  auto write = [&](const std::string& binding) {
    testing::put_file(home / "a2a.json",
                      json{{"base_url", " " + server.base_url() + "/ "}, {"send_binding", binding}}.dump());
  };
  write("JSONRPC");
  status = json::parse(tool_hermes_a2a_status().value());
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["send_binding"], "kestovan_jsonrpc");
  EXPECT_EQ(status["base_url"], server.base_url());
  EXPECT_TRUE(run(tool_a2a_discover_hermes()).value().starts_with("{\n  \"name\": \"peer\""));
  auto rpc = run(tool_a2a_send_hermes(json{{"message", "hi"}}, call()));
  ASSERT_TRUE(rpc) << rpc.error();
  EXPECT_NE(rpc->find("task-1"), std::string::npos);

  server.enqueue("POST", "/message:send", ScriptedResponse::json(200, R"({"z":1,"a":{"y":2,"b":3}})"));
  write("http");
  const std::size_t rpc_calls = server.requests_to("/rpc").size();
  EXPECT_EQ(run(tool_a2a_send_hermes(json{{"message", "hi"}}, call())),
            "{\n  \"a\": {\n    \"b\": 3,\n    \"y\": 2\n  },\n  \"z\": 1\n}");
  EXPECT_EQ(server.requests_to("/rpc").size(), rpc_calls);
  const auto posted = server.requests_to("/message:send").back();
  EXPECT_EQ(posted.body, R"({"message":{"parts":[{"text":"hi"}],"role":"ROLE_USER"}})");
  EXPECT_EQ(posted.header("A2A-Version"), "0.3");
  EXPECT_EQ(posted.header("Content-Type"), "application/a2a+json");

  // auto: a card on another port skips the JSON-RPC try; a card interface off this host must
  // pass the private-address check, and the last HTTP failure is what remains.
  const std::string other_card =
      card_for("http://127.0.0.1:1/rpc", json::array({{{"url", "http://10.0.0.7/a2a"}}})).dump();
  server.handle("GET", "/.well-known/agent.json",
                [&](const test::RecordedRequest&) { return ScriptedResponse::json(200, other_card); });
  server.handle("POST", "/message:send",
                [](const test::RecordedRequest&) { return ScriptedResponse::json(404, std::string(600, 'x')); });
  write("auto");
  auto failed = run(tool_a2a_send_hermes(json{{"message", "hi"}}, call()));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("SSRF blocked")) << failed.error();
  EXPECT_EQ(server.requests_to("/rpc").size(), rpc_calls);
  // Only the base endpoint is left: its HTTP failure, the body cut to 500 characters.
  server.handle("GET", "/.well-known/agent.json", [&](const test::RecordedRequest&) {
    return ScriptedResponse::json(200, card_for("http://127.0.0.1:1/rpc").dump());
  });
  EXPECT_EQ(run(tool_a2a_send_hermes(json{{"message", "hi"}}, call())).error(),
            "A2A message:send HTTP 404: " + std::string(500, 'x'));
  kernel.known.clear();
  testing::put_file(home / "a2a.json", json{{"base_url", "http://169.254.169.254"}}.dump());
  EXPECT_EQ(json::parse(tool_hermes_a2a_status().value())["error"],
            "Hermes base_url host \"169.254.169.254\" is not allowed");
}

}  // namespace
}  // namespace kestovan::runtime::tools
