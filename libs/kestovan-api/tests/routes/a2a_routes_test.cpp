// The A2A server routes over loopback against a kernel whose turns are scripted: cards, task
// sends as turns of the first agent, reads and cancels (also while the turn runs), the
// JSON-RPC face of the card's endpoint, and a full task table.

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>

#include "api_fixture.hpp"
#include "kestovan/runtime/a2a/task_store.hpp"

namespace kestovan::api {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using runtime::agent_loop::AgentLoopResult;

class A2aKernel : public test::TestKernel {
 public:
  using TestKernel::TestKernel;
  std::shared_ptr<runtime::a2a::A2aTaskStore> store = std::make_shared<runtime::a2a::A2aTaskStore>(1000);
  std::expected<AgentLoopResult, std::string> next = AgentLoopResult{.response = "done"};
  std::atomic<bool> hold{false};
  std::atomic<int> turns{0};
  std::mutex mu;
  std::vector<TurnRequest> seen;

  std::shared_ptr<runtime::a2a::A2aTaskStore> a2a_task_store() const override { return store; }
  asio::awaitable<std::expected<AgentLoopResult, std::string>> send_message(TurnRequest turn) override {
    {
      std::lock_guard lock(mu);
      seen.push_back(turn);
    }
    ++turns;
    asio::steady_timer wait(co_await asio::this_coro::executor);
    while (hold) {
      wait.expires_after(std::chrono::milliseconds(2));
      co_await wait.async_wait(asio::use_awaitable);
    }
    co_return next;
  }
};

Json rpc_send(std::string text, Json session = nullptr) {
  return {{"jsonrpc", "2.0"},
          {"id", 7},
          {"method", "tasks/send"},
          {"params", {{"message", {{"role", "user"}, {"parts", {{{"type", "text"}, {"text", text}}}}}},
                      {"sessionId", session}}}};
}

class A2aRoutes : public test::ApiTest {
 protected:
  std::shared_ptr<A2aKernel> a2a = std::make_shared<A2aKernel>(home.data_home());
  virtual std::string key() const { return ""; }
  void SetUp() override {
    kernel = a2a;
    kernel->edit_config([](types::KernelConfig& c) { c.api_listen = "127.0.0.1:4200"; });
    set_api_key(key());
    start();
  }
  test::ClientResponse post(const std::string& target, const Json& body) {
    test::HttpClient c("127.0.0.1", port());
    return c.post_json(target, body.dump());
  }
  void add_agent_with_tools(std::vector<std::string> tools) {
    auto id = kernel->add_agent("helper");
    auto manifest = kernel->registry().get(id)->manifest;
    manifest.description = "Helps";
    manifest.capabilities.tools = std::move(tools);
    ASSERT_TRUE(kernel->registry().replace_manifest(id, std::move(manifest)));
  }
};

TEST_F(A2aRoutes, WithoutAgentsTheFallbackCardAnEmptyListAndNoTask) {
  auto card = test::get(port(), "/.well-known/agent.json");
  ASSERT_EQ(card.status, 200u);
  EXPECT_EQ(card.body,
            R"({"name":"duskwell","description":"Kestovan Agent OS — no agents spawned yet",)"
            R"("url":"http://127.0.0.1:4200/a2a","version":"0.1.0","capabilities":{"streaming":true},"skills":[],)"
            R"("defaultInputModes":["text"],"defaultOutputModes":["text"]})");
  EXPECT_EQ(test::get(port(), "/a2a/agents").body, R"({"agents":[],"total":0})");
  auto sent = post("/a2a/tasks/send", rpc_send("hi"));
  EXPECT_EQ(sent.status, 404u);
  EXPECT_EQ(sent.json()["error"], "No agents available");
  EXPECT_EQ(a2a->turns, 0);
  EXPECT_EQ(a2a->store->size(), 0u);
}

TEST_F(A2aRoutes, TheCardOfTheFirstAgentNamesItsToolsAsSkills) {
  add_agent_with_tools({"file_read", "web__search"});
  auto card = test::get(port(), "/.well-known/agent.json");
  ASSERT_EQ(card.status, 200u);
  EXPECT_EQ(card.body,
            R"({"name":"helper","description":"Helps","url":"http://127.0.0.1:4200/a2a","version":"0.1.0",)"
            R"("capabilities":{"streaming":true,"pushNotifications":false,"stateTransitionHistory":true},)"
            R"("skills":[{"id":"file_read","name":"file read","description":"Can use the file_read tool",)"
            R"("tags":["tool"],"examples":[]},{"id":"web__search","name":"web  search",)"
            R"("description":"Can use the web__search tool","tags":["tool"],"examples":[]}],)"
            R"("defaultInputModes":["text"],"defaultOutputModes":["text"],"supportedInterfaces":[]})");
  auto list = test::get(port(), "/a2a/agents").json();
  EXPECT_EQ(list["total"], 1);
  EXPECT_EQ(list["agents"][0]["name"], "helper");
}

TEST_F(A2aRoutes, ASendIsOneTurnAndItsTaskCanBeReadAndCancelled) {
  add_agent_with_tools({});
  Json body = rpc_send("first", 12);
  body["params"]["message"]["parts"] = Json::array(
      {{{"type", "file"}, {"text", "skipped"}}, {{"type", "text"}, {"text", 5}}, {{"type", "text"}, {"text", "first"}},
       {{"type", "text"}, {"text", "second"}}});
  auto sent = post("/a2a/tasks/send", body);
  ASSERT_EQ(sent.status, 200u) << sent.body;
  auto task = sent.json();
  EXPECT_EQ(task["status"], "completed");
  EXPECT_EQ(task["sessionId"], nullptr);
  EXPECT_EQ(task["messages"], Json::parse(R"([{"role":"user","parts":[{"type":"text","text":"first"}]},)"
                                          R"({"role":"agent","parts":[{"type":"text","text":"done"}]}])"));
  EXPECT_EQ(task["artifacts"], Json::array());
  ASSERT_EQ(a2a->seen.size(), 1u);
  EXPECT_EQ(a2a->seen[0].text, "first");
  const std::string id = task["id"];
  EXPECT_EQ(id.size(), 36u);

  EXPECT_EQ(test::get(port(), "/a2a/tasks/" + id).body, sent.body);
  auto cancelled = post("/a2a/tasks/" + id + "/cancel", Json::object());
  ASSERT_EQ(cancelled.status, 200u);
  EXPECT_EQ(cancelled.json()["status"], "cancelled");
  EXPECT_EQ(cancelled.json()["messages"], task["messages"]);

  auto missing = test::get(port(), "/a2a/tasks/nope");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.json()["hint"], "Tasks are ephemeral — use the id returned from POST /a2a/tasks/send.");
  auto missing_cancel = post("/a2a/tasks/nope/cancel", Json::object());
  EXPECT_EQ(missing_cancel.status, 404u);
  EXPECT_FALSE(missing_cancel.json().contains("hint"));

  auto empty = post("/a2a/tasks/send", Json::object());
  ASSERT_EQ(empty.status, 200u);
  EXPECT_EQ(a2a->seen.back().text, "No message provided");
  auto with_session = post("/a2a/tasks/send", rpc_send("again", "s1"));
  EXPECT_EQ(with_session.json()["sessionId"], "s1");
}

TEST_F(A2aRoutes, AFailedTurnAnswers500WithTheFailedTask) {
  add_agent_with_tools({});
  a2a->next = std::unexpected(std::string("provider down"));
  auto sent = post("/a2a/tasks/send", rpc_send("hi"));
  EXPECT_EQ(sent.status, 500u);
  auto task = sent.json();
  EXPECT_EQ(task["status"], "failed");
  EXPECT_EQ(task["messages"].back()["parts"][0]["text"], "Error: provider down");
}

TEST_F(A2aRoutes, ACancelDuringTheTurnIsShownAndTheTurnsEndWinsAfterwards) {
  add_agent_with_tools({});
  a2a->hold = true;
  auto pending = std::async(std::launch::async, [&] { return post("/a2a/tasks/send", rpc_send("slow")); });
  ASSERT_TRUE(test::eventually([&] { return a2a->turns == 1; }));
  auto ids = a2a->store->ids();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(test::get(port(), "/a2a/tasks/" + ids[0]).json()["status"], "working");
  auto cancelled = post("/a2a/tasks/" + ids[0] + "/cancel", Json::object());
  EXPECT_EQ(cancelled.json()["status"], "cancelled");
  a2a->hold = false;
  auto sent = pending.get();
  ASSERT_EQ(sent.status, 200u);
  EXPECT_EQ(sent.json()["status"], "completed");
  auto read = test::get(port(), "/a2a/tasks/" + ids[0]).json();
  EXPECT_EQ(read["status"], "completed");
  EXPECT_EQ(read["messages"].size(), 2u);
}

TEST_F(A2aRoutes, TheCardEndpointSpeaksJsonRpcWithTheSameTasks) {
  add_agent_with_tools({});
  auto sent = post("/a2a", rpc_send("via rpc", "s9"));
  ASSERT_EQ(sent.status, 200u);
  auto reply = sent.json();
  EXPECT_EQ(reply["jsonrpc"], "2.0");
  EXPECT_EQ(reply["id"], 7);
  EXPECT_EQ(reply["result"]["status"], "completed");
  EXPECT_EQ(reply["result"]["sessionId"], "s9");
  const std::string id = reply["result"]["id"];

  auto got = post("/a2a", {{"jsonrpc", "2.0"}, {"id", "g"}, {"method", "tasks/get"}, {"params", {{"id", id}}}}).json();
  EXPECT_EQ(got["id"], "g");
  EXPECT_EQ(got["result"], reply["result"]);
  auto cancelled =
      post("/a2a", {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tasks/cancel"}, {"params", {{"id", id}}}}).json();
  EXPECT_EQ(cancelled["result"]["status"], "cancelled");
  EXPECT_EQ(test::get(port(), "/a2a/tasks/" + id).json()["status"], "cancelled");

  const std::vector<std::pair<Json, int>> errors = {
      {{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tasks/resubscribe"}, {"params", Json::object()}}, -32601},
      {{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tasks/get"}, {"params", {{"id", "unknown"}}}}, -32001},
      {{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tasks/cancel"}, {"params", {{"id", "unknown"}}}}, -32001},
      {{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tasks/get"}, {"params", {{"id", 3}}}}, -32602},
      {{{"jsonrpc", "2.0"}, {"id", 1}}, -32600},
  };
  for (const auto& [body, code] : errors) EXPECT_EQ(post("/a2a", body).json()["error"]["code"], code) << body;
}

class A2aRoutesWithKey : public A2aRoutes {
  std::string key() const override { return "a2a-key"; }
};

TEST_F(A2aRoutesWithKey, PostsNeedTheKeyWhileTheCardStaysPublic) {
  add_agent_with_tools({});
  EXPECT_EQ(test::get(port(), "/.well-known/agent.json").status, 200u);
  EXPECT_EQ(post("/a2a", rpc_send("x")).status, 401u);
  EXPECT_EQ(post("/a2a/tasks/send", rpc_send("x")).status, 401u);
  test::HttpClient c("127.0.0.1", port());
  EXPECT_EQ(c.post_json("/a2a", rpc_send("x").dump(), {{"Authorization", "Bearer a2a-key"}}).status, 200u);
  EXPECT_EQ(a2a->turns, 1);
}

TEST_F(A2aRoutes, AFullTableOfRunningTasksRefusesTheSendWithoutATurn) {
  add_agent_with_tools({});
  a2a->store = std::make_shared<runtime::a2a::A2aTaskStore>(1);
  runtime::a2a::A2aTask running;
  running.id = "busy";
  running.status = runtime::a2a::A2aTaskStatus::Working;
  ASSERT_TRUE(a2a->store->insert(running));
  auto sent = post("/a2a/tasks/send", rpc_send("hi"));
  EXPECT_EQ(sent.status, 503u);
  EXPECT_EQ(a2a->turns, 0);
  EXPECT_EQ(post("/a2a", rpc_send("hi")).json()["error"]["message"], "Task store full");
}

}  // namespace
}  // namespace kestovan::api
