#include "kestovan/runtime/a2a/a2a_client.hpp"

#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"

namespace kestovan::runtime::a2a {
namespace {

using test::ScriptedResponse;

constexpr const char* kCard = R"({"name":"Research Bot","description":"finds things","url":"http://agent.example/a2a",
  "version":"1.2","capabilities":{"streaming":true,"pushNotifications":false,"stateTransitionHistory":false},
  "skills":[{"id":"s1","name":"search","description":"web search"},{"id":"s2","name":"sum","description":"sums"}],
  "extra":"ignored"})";

TEST(A2aClient, CardAddressDropsEveryTrailingSlash) {
  for (const char* base : {"http://h:1", "http://h:1/", "http://h:1//"})
    EXPECT_EQ(agent_card_url(base), "http://h:1/.well-known/agent.json") << base;
  EXPECT_EQ(agent_card_url("http://h:1/sub/"), "http://h:1/sub/.well-known/agent.json");
}

TEST(A2aClient, DiscoverReadsTheCardAndNamesEachFailure) {
  test::HttpTestServer server;
  server.enqueue("GET", "/ok/.well-known/agent.json", ScriptedResponse::json(200, kCard));
  server.enqueue("GET", "/gone/.well-known/agent.json", ScriptedResponse::text(404, "nope"));
  server.enqueue("GET", "/bad/.well-known/agent.json", ScriptedResponse::json(200, "{not json"));
  server.enqueue("GET", "/partial/.well-known/agent.json",
                 ScriptedResponse::json(200, R"({"name":"x","description":"","url":"u","version":"1",
                   "capabilities":{"streaming":true},"skills":[]})"));
  const A2aClient client;

  auto card = test::run(client.discover(server.base_url() + "/ok//"));
  ASSERT_TRUE(card) << card.error();
  EXPECT_EQ(card->name, "Research Bot");
  EXPECT_EQ(card->url, "http://agent.example/a2a");
  EXPECT_TRUE(card->capabilities.streaming);
  ASSERT_EQ(card->skills.size(), 2u);
  EXPECT_TRUE(card->default_input_modes.empty());
  ASSERT_EQ(server.requests_to("/ok/.well-known/agent.json").size(), 1u);
  EXPECT_EQ(server.requests_to("/ok/.well-known/agent.json")[0].header("User-Agent"), "Kestovan/0.1 A2A");

  auto gone = test::run(client.discover(server.base_url() + "/gone"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "A2A discovery returned 404 Not Found");
  auto bad = test::run(client.discover(server.base_url() + "/bad"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Invalid Agent Card: ")) << bad.error();
  auto partial = test::run(client.discover(server.base_url() + "/partial"));
  ASSERT_FALSE(partial);
  EXPECT_NE(partial.error().find("pushNotifications"), std::string::npos) << partial.error();
  auto unreachable = test::run(client.discover("not a url"));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("A2A discovery failed: ")) << unreachable.error();
}

TEST(A2aClient, ASilentAgentTimesOut) {
  test::HttpTestServer server;
  ScriptedResponse slow = ScriptedResponse::json(200, kCard);
  slow.delay_before_head = std::chrono::seconds(5);
  server.enqueue("GET", "/.well-known/agent.json", slow);
  const A2aClient client(
      A2aClientTimeouts{.connect = std::chrono::seconds(1), .request = std::chrono::milliseconds(200)});
  auto card = test::run(client.discover(server.base_url()));
  ASSERT_FALSE(card);
  EXPECT_TRUE(card.error().starts_with("A2A discovery failed: ")) << card.error();
}

TEST(A2aClient, ExternalAgentsKeepTheirConfiguredNamesAndOnlyTheReachableOnes) {
  test::HttpTestServer server;
  server.enqueue("GET", "/a/.well-known/agent.json", ScriptedResponse::text(404, "nope"));
  server.enqueue("GET", "/b/.well-known/agent.json", ScriptedResponse::json(200, kCard));
  test::LogCapture logs("runtime");
  auto found = test::run(discover_external_agents(
      {{.name = "first", .url = server.base_url() + "/a"}, {.name = "second", .url = server.base_url() + "/b/"}}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].first, "second");
  EXPECT_EQ(found[0].second.name, "Research Bot");
  EXPECT_TRUE(logs.has("warning Failed to discover external A2A agent name=first url=" + server.base_url() +
                       "/a error=A2A discovery returned 404 Not Found"))
      << logs.text();
  EXPECT_TRUE(logs.has("info Discovered external A2A agent name=second")) << logs.text();
  EXPECT_EQ(logs.count("info A2A: discovered 1 external agent(s)"), 1u);

  logs.clear();
  EXPECT_TRUE(test::run(discover_external_agents({{.name = "first", .url = server.base_url() + "/a"}})).empty());
  EXPECT_FALSE(logs.has("info A2A: discovered")) << logs.text();
}

}  // namespace
}  // namespace kestovan::runtime::a2a
