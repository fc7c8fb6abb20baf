// Routing as one table over every path of the API, through the whole router on a real
// socket: each method of each path reaches its handler (or the 501 of a subsystem that is
// not built), every other method is 405 with the route's "allow" list, HEAD runs GET.

#include "server/route_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "api_fixture.hpp"
#include "kestovan/api/routes/api_error.hpp"

namespace kestovan::api {
namespace {

using test::HttpClient;

std::vector<std::pair<std::string, std::string>> with_key() { return {{"Authorization", "Bearer table-key"}}; }

class RouteTable : public test::ApiTest {
 protected:
  void SetUp() override {
    set_api_key("table-key");
    start();
  }
};

TEST(RouteTableShape, HoldsEveryPathOnceWithItsMethodsInOrder) {
  auto table = route_table();
  std::set<std::string_view> paths;
  std::set<std::uint16_t> positions;
  for (const auto& e : table) {
    paths.insert(e.path);
    positions.insert(e.position);
  }
  EXPECT_EQ(table.size(), 324u);
  EXPECT_EQ(paths.size(), 288u);
  EXPECT_EQ(positions.size(), 288u);
  EXPECT_EQ(*positions.begin(), 1);
  EXPECT_EQ(*positions.rbegin(), 288);
  // Mounted in position order; the methods of one path stand together.
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LE(table[i - 1].position, table[i].position);
  RouteMatcher matcher(table);  // throws on a path mounted twice
  EXPECT_EQ(matcher.routes().size(), 288u);
}

TEST_F(RouteTable, EveryMethodOfEveryPathReachesItsHandlerAndOthersAre405) {
  RouteMatcher matcher(route_table());
  HttpClient c("127.0.0.1", port());
  for (const auto& route : matcher.routes()) {
    auto path = test::concrete_path(route.pattern);
    SCOPED_TRACE(std::string(route.pattern));
    for (const auto& m : route.methods) {
      test::ClientRequest req{std::string(m.method), path, with_key(), {}};
      auto r = c.send(req);
      if (!m.entry->fn) {
        ASSERT_EQ(r.status, 501u) << m.method;
        auto body = r.json();
        EXPECT_EQ(body["error"], "Not implemented");
        EXPECT_EQ(body["path"], colon_path(route.pattern));
        EXPECT_EQ(body["detail"], std::string(m.entry->handler) + " is not part of this build yet.");
        EXPECT_EQ(body["request_id"], r.header("x-request-id").value_or(""));
      } else {
        // A handler may answer 404 itself, always with a body; the router's 404 has none.
        if (r.status == 404u) {
          EXPECT_FALSE(r.body.empty()) << m.method;
        }
        EXPECT_NE(r.status, 405u) << m.method;
        EXPECT_NE(r.status, 501u) << m.method;
      }
      if (m.method == "GET") {
        auto head = c.send({"HEAD", path, with_key(), {}});
        EXPECT_EQ(head.status, r.status);
        EXPECT_EQ(head.body, "");
      }
    }
    auto other = c.send({"PURGE", path, with_key(), {}});
    EXPECT_EQ(other.status, 405u);
    EXPECT_EQ(other.header("allow"), route.allow);
    EXPECT_EQ(other.body, "");
  }
}

struct RoutingCase {
  std::string method;
  std::string target;
  unsigned status;
  // The 501 detail's handler, the "allow" of a 405, or the error "path" of a built handler's answer.
  std::string handler_or_allow;
};

TEST_F(RouteTable, LiteralsBeforeParametersRestParametersAndNoGoingBack) {
  const std::vector<RoutingCase> cases = {
      {"GET", "/api/models/openai/gpt-4o", 501, "routes::get_model"},
      {"GET", "/api/models/aliases", 501, "routes::list_aliases"},
      {"GET", "/api/models/aliases/extra", 501, "routes::get_model"},
      {"GET", "/api/models/custom", 405, "POST"},
      {"DELETE", "/api/models/custom/a/b", 501, "routes::remove_custom_model"},
      {"GET", "/api/hands/install", 405, "POST"},
      {"GET", "/api/hands/active", 501, "routes::list_active_hands"},
      {"GET", "/api/hands/some-hand", 501, "routes::get_hand"},
      {"GET", "/api/agents/a1/sessions/by-label/switch", 404, "/api/agents/:id/sessions/by-label/:label"},
      {"POST", "/api/agents/a1/sessions/by-label/switch", 405, "GET,HEAD"},
      {"POST", "/api/agents/a1/sessions/s1/switch", 400, "/api/agents/:id/sessions/:session_id/switch"},
      {"GET", "/api/missions/agents/a1/stats", 501, "missions::get_agent_mission_stats"},
      {"GET", "/api/missions/m1/stats", 501, "missions::get_mission_stats"},
      {"POST", "/api/agents/a1/start", 400, "/api/agents/:id/restart"},  // one handler, one error path
      {"POST", "/api/agents/a1/restart", 400, "/api/agents/:id/restart"},
      {"GET", "/api/graph-memory/what-do-you-remember", 501, "graph_memory::get_graph_memory_inspect"},
      {"GET", "/api/graph-memory/inspect", 501, "graph_memory::get_graph_memory_inspect"},
      {"GET", "/api/models", 501, "routes::list_models"},
      {"DELETE", "/api/agents", 405, "GET,HEAD,POST"},
      {"GET", "/api/agents/", 404, ""},
      {"GET", "/api/models/", 404, ""},
      {"GET", "/api/agents//message", 404, ""},
      {"GET", "/API/health", 404, ""},
      {"GET", "/nothing-here", 404, ""},
  };
  HttpClient c("127.0.0.1", port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto r = c.send({tc.method, tc.target, with_key(), {}});
    ASSERT_EQ(r.status, tc.status);
    if (tc.status == 501) {
      EXPECT_EQ(r.json()["detail"], tc.handler_or_allow + " is not part of this build yet.");
    } else if (tc.status == 405) {
      EXPECT_EQ(r.header("allow"), tc.handler_or_allow);
    } else if (!tc.handler_or_allow.empty()) {
      EXPECT_EQ(r.json()["path"], tc.handler_or_allow);
    } else {
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST_F(RouteTable, HeadOfHealthIsItsGetWithoutTheBody) {
  HttpClient c("127.0.0.1", port());
  auto get = c.get("/api/health");
  auto head = c.send({"HEAD", "/api/health", {}, {}});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.header("content-type"), get.header("content-type"));
}

TEST(RouteMatcherParams, ParametersArePercentDecodedAndRestParametersKeepTheirSlashes) {
  RouteMatcher matcher(route_table());
  auto m = matcher.match("/api/models/openrouter/meta%2Fllama");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->route->pattern, "/api/models/{*id}");
  ASSERT_EQ(m->params.size(), 1u);
  EXPECT_EQ(m->params[0].first, "id");
  EXPECT_EQ(percent_decode(m->params[0].second), "openrouter/meta/llama");

  auto label = matcher.match("/api/agents/x/sessions/by-label/my%20label");
  ASSERT_TRUE(label);
  EXPECT_EQ(label->params, (std::vector<std::pair<std::string, std::string>>{{"id", "x"}, {"label", "my%20label"}}));
  EXPECT_EQ(percent_decode("a%2"), "a%2");
  EXPECT_EQ(percent_decode("%zz%41"), "%zzA");
}

TEST_F(RouteTable, AParameterThatIsNotUtf8IsRefusedBeforeTheHandler) {
  auto r = test::get(port(), "/api/agents/%ff/session", with_key());
  EXPECT_EQ(r.status, 400u);
}

}  // namespace
}  // namespace kestovan::api
