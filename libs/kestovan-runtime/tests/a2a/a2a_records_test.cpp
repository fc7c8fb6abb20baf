// The task records' one JSON form, the agent card built from a manifest, and the in-memory task
// table: eviction at the limit, the states a finished task can take, copies, and many threads
// on one task at once.

#include <gtest/gtest.h>

#include <thread>

#include "kestovan/runtime/a2a/a2a_client.hpp"
#include "kestovan/runtime/a2a/task_store.hpp"
#include "support/async.hpp"
#include "kestovan/runtime/a2a/hermes_config.hpp"
#include "support/http_server.hpp"

namespace kestovan::runtime::a2a {
namespace {

using test::ScriptedResponse;

TEST(A2aRecords, TasksReadAndWriteInTheirOneForm) {
  struct Case {
    std::string in;
    std::string out;  // empty: refused, with `error` in the message
    std::string error = {};
  };
  const std::vector<Case> cases = {
      {R"({"id":"t","status":"working"})", R"({"id":"t","sessionId":null,"status":"working","messages":[],"artifacts":[]})"},
      {R"({"id":"t","sessionId":null,"status":{"state":"completed","message":{"role":"agent","parts":[]},"timestamp":"x"}})",
       R"({"id":"t","sessionId":null,"status":{"state":"completed","message":{"parts":[],"role":"agent"}},"messages":[],"artifacts":[]})"},
      {R"({"id":"t","status":{"state":"failed"},"messages":[{"role":"r","parts":[{"type":"data","mime_type":"m","data":[1,{"a":null}]},{"type":"file","name":"n","mime_type":"m","data":"x"}]}]})",
       R"({"id":"t","sessionId":null,"status":{"state":"failed","message":null},"messages":[{"role":"r","parts":[{"type":"data","mime_type":"m","data":[1,{"a":null}]},{"type":"file","name":"n","mime_type":"m","data":"x"}]}],"artifacts":[]})"},
      {R"({"id":"t","status":"working","artifacts":[{"parts":[]}]})",
       R"({"id":"t","sessionId":null,"status":"working","messages":[],"artifacts":[{"name":null,"description":null,"metadata":null,"index":null,"lastChunk":null,"parts":[]}]})"},
      {R"({"id":"t"})", "", "status"},
      {R"({"id":"t","status":"input-required"})", "", "untagged enum A2aTaskStatusWrapper"},
      {R"({"id":"t","status":"Working"})", "", "untagged enum A2aTaskStatusWrapper"},
      {R"({"id":"t","status":{"state":"canceled"}})", "", "untagged enum A2aTaskStatusWrapper"},
      {R"({"id":"t","status":3})", "", "untagged enum A2aTaskStatusWrapper"},
      {R"({"id":"t","status":"working","messages":null})", "", "sequence"},
      {R"({"id":"t","status":"working","messages":[{"role":"r","parts":[{"type":"text"}]}]})", "", "text"},
      {R"({"id":"t","status":"working","messages":[{"role":"r","parts":[{"type":"image"}]}]})", "", "`text`, `file`"},
      {R"({"id":"t","status":"working","messages":[{"role":"r","parts":[{"type":"file","name":"n","data":"x"}]}]})", "", "mime_type"},
      {R"({"id":"t","status":"working","messages":[{"role":"r","parts":["text"]}]})", "", "internally tagged enum A2aPart"},
      {R"({"id":"t","status":"working","artifacts":[{"index":-1,"parts":[]}]})", "", ""},
  };
  for (const auto& c : cases) {
    auto task = base::from_json<A2aTask>(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(task) << c.in;
      EXPECT_NE(task.error().to_string().find(c.error), std::string::npos) << c.in << " -> " << task.error().to_string();
      continue;
    }
    ASSERT_TRUE(task) << c.in << ": " << task.error().to_string();
    EXPECT_EQ(base::to_json(*task), c.out);
  }
}

TEST(A2aRecords, TheCardOfAManifestAndAPeersCard) {
  types::AgentManifest m;
  m.name = "n";
  m.description = "";
  m.capabilities.tools = {"file_read", "a__b"};
  auto card = build_agent_card(m, "http://h:1/");
  EXPECT_EQ(card.url, "http://h:1//a2a");
  EXPECT_EQ(base::to_json(card.skills[1]),
            R"({"id":"a__b","name":"a  b","description":"Can use the a__b tool","tags":["tool"],"examples":[]})");
  m.capabilities.tools.clear();
  EXPECT_EQ(base::to_json(build_agent_card(m, "x")),
            R"({"name":"n","description":"","url":"x/a2a","version":"0.1.0","capabilities":{"streaming":true,)"
            R"("pushNotifications":false,"stateTransitionHistory":true},"skills":[],"defaultInputModes":["text"],)"
            R"("defaultOutputModes":["text"],"supportedInterfaces":[]})");
  auto peer = base::from_json<AgentCard>(
      R"({"name":"p","description":"d","url":"u","version":"1","capabilities":{"streaming":false,"pushNotifications":false,"stateTransitionHistory":false},"skills":[{"id":"i","name":"n","description":"d"}]})");
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->default_input_modes.empty() && peer->supported_interfaces.empty() && peer->skills[0].tags.empty());
}

A2aTask task_in(std::string id, A2aTaskStatus state) {
  A2aTask t;
  t.id = std::move(id);
  t.status = state;
  return t;
}

TEST(A2aTaskStore, AtTheLimitOneFinishedTaskMakesRoomAndOpenWorkIsNeverDropped) {
  A2aTaskStore store(3);
  ASSERT_TRUE(store.insert(task_in("a", A2aTaskStatus::Working)));
  ASSERT_TRUE(store.insert(task_in("b", A2aTaskStatus::Completed)));
  ASSERT_TRUE(store.insert(task_in("c", A2aTaskStatus::Working)));
  ASSERT_TRUE(store.insert(task_in("d", A2aTaskStatus::Working)));
  EXPECT_FALSE(store.get("b"));
  EXPECT_EQ(store.size(), 3u);
  // Full of open tasks: refused, nothing evicted; a replacement of a stored id still goes in.
  EXPECT_FALSE(store.insert(task_in("e", A2aTaskStatus::Working)));
  EXPECT_TRUE(store.insert(task_in("d", A2aTaskStatus::Submitted)));
  EXPECT_EQ(store.get("d")->status.state(), A2aTaskStatus::Submitted);
  for (auto finished : {A2aTaskStatus::Cancelled, A2aTaskStatus::Failed}) {
    ASSERT_TRUE(store.update_status("a", finished));
    ASSERT_TRUE(store.insert(task_in("a2", A2aTaskStatus::Working)));
    EXPECT_FALSE(store.get("a"));
    EXPECT_EQ(store.size(), 3u);
    store.update_status("a2", A2aTaskStatus::Completed);
    ASSERT_TRUE(store.insert(task_in("a", A2aTaskStatus::Working)));
    store.update_status("a2", A2aTaskStatus::Working);  // ignored: a2 was evicted
  }
}

TEST(A2aTaskStore, StatusChangesAppendsAndCopies) {
  A2aTaskStore store(10);
  A2aTask t = task_in("t", A2aTaskStatus::Working);
  t.status = A2aTaskStatusWrapper::WithMessage{A2aTaskStatus::Working, nlohmann::json("note")};
  t.messages.push_back(A2aMessage::text("user", "q"));
  A2aArtifact first;
  first.name = "one";
  t.artifacts.push_back(first);
  store.insert(t);
  A2aArtifact second;
  second.name = "two";
  store.complete("t", A2aMessage::text("agent", "a"), {second});
  auto got = store.get("t");
  EXPECT_EQ(base::to_json(got->status), R"("completed")");
  EXPECT_EQ(got->messages.back(), A2aMessage::text("agent", "a"));
  EXPECT_EQ(got->artifacts.size(), 2u);
  EXPECT_EQ(got->artifacts[1].name, "two");
  got->messages.clear();
  EXPECT_EQ(store.get("t")->messages.size(), 2u);

  EXPECT_TRUE(store.update_status("t", A2aTaskStatus::Cancelled));
  EXPECT_EQ(store.get("t")->status.state(), A2aTaskStatus::Cancelled);
  // A finished task does not go back to open work.
  EXPECT_TRUE(store.update_status("t", A2aTaskStatus::Working));
  EXPECT_EQ(store.get("t")->status.state(), A2aTaskStatus::Cancelled);
  store.fail("t", A2aMessage::text("agent", "Error: x"));
  EXPECT_EQ(store.get("t")->status.state(), A2aTaskStatus::Failed);

  EXPECT_FALSE(store.update_status("none", A2aTaskStatus::Cancelled));
  store.complete("none", A2aMessage::text("agent", "x"), {});
  store.fail("none", A2aMessage::text("agent", "x"));
  EXPECT_EQ(store.size(), 1u);
}

TEST(A2aTaskStore, ManyThreadsOnOneTask) {
  A2aTaskStore store(16);
  store.insert(task_in("t", A2aTaskStatus::Working));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&store, i] {
      for (int n = 0; n < 200; ++n) {
        switch ((i + n) % 4) {
          case 0: store.insert(task_in("t" + std::to_string(n % 3), A2aTaskStatus::Working)); break;
          case 1: store.complete("t", A2aMessage::text("agent", "a"), {}); break;
          case 2: store.update_status("t", A2aTaskStatus::Cancelled); break;
          default: (void)store.get("t"); break;
        }
      }
    });
  for (auto& t : threads) t.join();
  auto t = store.get("t");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->messages.size(), 400u);
  EXPECT_EQ(store.size(), 4u);
}

TEST(A2aClient, TaskCallsSendOneRequestAndReadTheReplyByItsRules) {
  test::HttpTestServer server;
  const std::string ok = R"({"jsonrpc":"2.0","id":1,"result":{"id":"t1","status":"working"}})";
  server.enqueue("POST", "/rpc", ScriptedResponse::json(500, ok));
  server.enqueue("POST", "/rpc", ScriptedResponse::json(200, R"({"error":{"message":"Method not found","code":-32601}})"));
  server.enqueue("POST", "/rpc", ScriptedResponse::json(200, R"({"result":null})"));
  server.enqueue("POST", "/rpc", ScriptedResponse::json(200, "[]"));
  server.enqueue("POST", "/rpc", ScriptedResponse::json(200, R"({"id":2,"result":{"id":"t1","status":"working"}})"));
  server.enqueue("POST", "/rpc", ScriptedResponse::text(502, "bad gateway"));
  server.enqueue("POST", "/rpc", ScriptedResponse::json(503, "{}"));
  server.enqueue("POST", "/rpc", ScriptedResponse::json(200, R"({"error":{"code":-32001}})"));
  server.enqueue("POST", "/rpc", ScriptedResponse::json(200, R"({"result":{"id":"t1"}})"));
  server.enqueue("POST", "/rpc", ScriptedResponse::json(200, ok));
  const A2aClient client;
  const std::string url = server.base_url() + "/rpc";

  auto sent = test::run(client.send_task(url, "hello", std::nullopt));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->id, "t1");
  EXPECT_EQ(server.requests_to("/rpc")[0].body,
            R"({"id":1,"jsonrpc":"2.0","method":"tasks/send","params":{"message":{"parts":[{"text":"hello","type":"text"}],"role":"user"},"sessionId":null}})");
  EXPECT_FALSE(server.requests_to("/rpc")[0].header("User-Agent").has_value());
  const std::vector<std::string> send_errors = {
      R"(A2A error: {"code":-32601,"message":"Method not found"})", "Invalid A2A task response: ", "Empty A2A response",
      "Invalid A2A response: reply id 2 does not match", "Invalid A2A response: ",
      "A2A send_task returned HTTP 503 without a result"};
  for (const auto& expected : send_errors) {
    auto r = test::run(client.send_task(url, "hello", "s1"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(expected)) << r.error();
  }
  EXPECT_NE(server.requests_to("/rpc")[1].body.find(R"("sessionId":"s1")"), std::string::npos);

  auto error_only = test::run(client.get_task(url, "t1"));
  EXPECT_EQ(error_only.error(), "Empty A2A response");
  auto bad_task = test::run(client.get_task(url, "t1"));
  EXPECT_TRUE(bad_task.error().starts_with("Invalid A2A task: ")) << bad_task.error();
  auto cancelled = test::run(client.cancel_task(url, "t1"));
  ASSERT_TRUE(cancelled) << cancelled.error();
  auto requests = server.requests_to("/rpc");
  EXPECT_EQ(requests[7].body, R"({"id":1,"jsonrpc":"2.0","method":"tasks/get","params":{"id":"t1"}})");
  EXPECT_EQ(requests[9].body, R"({"id":1,"jsonrpc":"2.0","method":"tasks/cancel","params":{"id":"t1"}})");
  auto unreachable = test::run(client.get_task("http://127.0.0.1:1/rpc", "t1"));
  EXPECT_TRUE(unreachable.error().starts_with("A2A get_task failed: ")) << unreachable.error();
}

TEST(A2aClient, SameOriginComparesSchemeHostAndPort) {
  EXPECT_TRUE(same_origin("http://Host:80/a2a", "http://host/.well-known/agent.json"));
  EXPECT_TRUE(same_origin("https://h/x", "https://h:443/y"));
  EXPECT_FALSE(same_origin("http://h:1/x", "http://h:2/x"));
  EXPECT_FALSE(same_origin("https://h/x", "http://h/x"));
  EXPECT_FALSE(same_origin("http://evil/x", "http://h/x"));
  EXPECT_FALSE(same_origin("not a url", "http://h/x"));
}

}  // namespace
}  // namespace kestovan::runtime::a2a

namespace kestovan::runtime::a2a {
namespace {

TEST(HermesPeer, RefusedHostsAndTheSameOriginRuleReadHostsAsBrowsersDo) {
  const std::vector<std::pair<std::string, std::string>> bases = {
      {"http://169.254.169.254", "Hermes base_url host \"169.254.169.254\" is not allowed"},
      {"http://0xA9.0xFE.0xA9.0xFE/", "Hermes base_url host \"169.254.169.254\" is not allowed"},
      {"http://2852039166", "Hermes base_url host \"169.254.169.254\" is not allowed"},
      {"http://METADATA.GOOGLE.INTERNAL/", "Hermes base_url host \"metadata.google.internal\" is not allowed"},
      {"ftp://127.0.0.1", "Hermes base_url must use http or https"},
      {"localhost:8080", "Hermes base_url must use http or https"},
      {"http://169.254.169.253", ""},
      {"http://localhost:8080", ""},
      {"http://10.0.0.5", ""},
  };
  for (const auto& [url, error] : bases) {
    auto r = validate_hermes_base_url(url);
    if (error.empty())
      EXPECT_TRUE(r) << url << ": " << r.error();
    else
      EXPECT_EQ(r ? std::string("accepted") : r.error(), error) << url;
  }
  EXPECT_TRUE(validate_hermes_base_url("127.0.0.1:8080").error().starts_with("invalid base_url: "));

  const std::vector<std::tuple<std::string, std::string, std::string>> origins = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/a2a", ""},
      {"http://127.0.0.1", "http://127.0.0.1:80/rpc", ""},
      {"https://peer", "https://peer:443/x", ""},
      {"http://127.0.0.1", "http://0x7f.1/rpc", ""},
      {"http://127.0.0.1:8080", "https://127.0.0.1:8080/a2a", "Agent card url scheme must match Hermes base_url"},
      {"http://127.0.0.1:8080", "http://localhost:8080/a2a",
       "Agent card url host Some(\"localhost\") must match Hermes base_url host Some(\"127.0.0.1\")"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8081/a2a",
       "Agent card url port must match Hermes base_url port (same-origin required)"},
  };
  for (const auto& [base_url, card, error] : origins) {
    auto r = assert_hermes_rpc_matches_base(base_url, card);
    EXPECT_EQ(r ? std::string() : r.error(), error) << base_url << " / " << card;
    EXPECT_EQ(same_origin(base_url, card), error.empty());
  }
}

}  // namespace
}  // namespace kestovan::runtime::a2a
