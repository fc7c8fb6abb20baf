#include "kestovan/memory/http_client.hpp"

#include <gtest/gtest.h>

#include "kestovan/memory/semantic.hpp"
#include "memory_fixture.hpp"
#include "support/expected.hpp"
#include "support/http_server.hpp"

namespace kestovan::memory {
namespace {

using test::ScriptedResponse;

class MemoryApiClientTest : public ::testing::Test {
 protected:
  MemoryApiClient client(const std::string& env = "") {
    auto c = MemoryApiClient::create(server.base_url() + "//", env);
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  test::HttpTestServer server;
};

TEST_F(MemoryApiClientTest, HealthCheck) {
  auto c = client();
  server.enqueue("GET", "/health", ScriptedResponse::json(200, R"({"status":"ok"})"));
  server.enqueue("GET", "/health", ScriptedResponse::json(200, R"({"status":"OK"})"));
  server.enqueue("GET", "/health", ScriptedResponse::text(204, ""));
  server.enqueue("GET", "/health", ScriptedResponse::text(500, "down"));
  EXPECT_TRUE(c.health_check());
  auto upper = c.health_check();
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().to_string(), "API error (status 503): memory-api status: OK");
  auto empty = c.health_check();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, MemoryApiError::Kind::Parse);
  auto down = c.health_check();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().to_string(), "API error (status 500): down");
  EXPECT_EQ(server.requests_to("/health").size(), 4u);
  EXPECT_FALSE(server.requests()[0].has_header("Authorization"));
  EXPECT_EQ(server.requests()[0].header("User-Agent"), "kestovan-memory/0.4");
}

TEST_F(MemoryApiClientTest, StoreAndSearchWireForms) {
  test::EnvGuard token("KESTOVAN_TEST_MEMORY_TOKEN", std::string("sekrit"));
  auto c = client("KESTOVAN_TEST_MEMORY_TOKEN");
  server.enqueue("POST", "/memory/store", ScriptedResponse::json(201, R"({"id":7})"));
  server.enqueue("POST", "/memory/store", ScriptedResponse::json(202, R"({"id":7})"));
  server.enqueue("POST", "/memory/store", ScriptedResponse::json(200, R"({"deduplicated":true})"));
  auto ok = c.store("only content", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->id, 7);
  EXPECT_FALSE(ok->deduplicated);
  EXPECT_EQ(server.requests()[0].body, R"({"content":"only content"})");
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer sekrit");
  auto accepted = c.store("x", "s", "a", "system", 5, std::vector<std::string>{"t"});
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().status, 202);
  EXPECT_EQ(server.requests()[1].body,
            R"({"content":"x","category":"s","agentId":"a","source":"system","importance":5,"tags":["t"]})");
  EXPECT_THAT(c.store("x", {}, {}, {}, {}, {}),
              test::HoldsError(::testing::Field(&MemoryApiError::kind, MemoryApiError::Kind::Parse)));

  server.enqueue(
      "POST", "/memory/search",
      ScriptedResponse::json(200, R"({"results":[{"id":"a","content":"c1","category":null},)"
                                  R"({"id":2,"content":"c2","score":0.5,"createdAt":1700000000000}],"count":2})"));
  server.enqueue("POST", "/memory/search", ScriptedResponse::json(201, R"({"results":[],"count":0})"));
  server.enqueue("POST", "/memory/search", ScriptedResponse::json(200, R"({"results":[]})"));
  auto hits = c.search("q", 3, std::nullopt);
  ASSERT_TRUE(hits) << hits.error().to_string();
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].score, 0.0);
  EXPECT_FALSE((*hits)[0].category);
  EXPECT_EQ((*hits)[1].created_at, 1700000000000.0);
  EXPECT_EQ(server.requests_to("/memory/search")[0].body, R"({"query":"q","limit":3})");
  EXPECT_THAT(c.search("q", 3, "s"), test::HoldsError(::testing::Field(&MemoryApiError::status, 201)));
  EXPECT_THAT(c.search("q", 3, std::nullopt),
              test::HoldsError(::testing::Field(&MemoryApiError::kind, MemoryApiError::Kind::Parse)));
}

TEST_F(MemoryApiClientTest, UnreachableServiceIsAnHttpError) {
  auto c = MemoryApiClient::create("http://127.0.0.1:1", "");
  ASSERT_TRUE(c);
  auto r = c->health_check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, MemoryApiError::Kind::Http);
}

TEST_F(MemoryApiClientTest, SemanticStoreUsesTheServiceAndFallsBackToTheTable) {
  test::TempDir dir;
  test::EnvGuard token("KESTOVAN_TEST_MEMORY_TOKEN", std::nullopt);
  server.enqueue("GET", "/health", ScriptedResponse::json(200, R"({"status":"ok"})"));
  types::MemoryConfig config = testing::small_config();
  config.backend = "http";
  config.http_url = server.base_url();
  config.http_token_env = "KESTOVAN_TEST_MEMORY_TOKEN";
  auto s = MemorySubstrate::open(dir / "d.db", config, 0.1f);
  ASSERT_TRUE(s);
  const auto& store = (*s)->semantic();
  ASSERT_TRUE(store.has_remote());
  const auto agent = types::AgentId::generate();

  server.enqueue("POST", "/memory/store", ScriptedResponse::json(200, R"({"id":"r1"})"));
  server.enqueue("POST", "/memory/store", ScriptedResponse::text(500, "boom"));
  const std::vector<float> e{1.0f};
  ASSERT_TRUE(store.remember_with_embedding(agent, "remote", types::MemorySource::UserProvided, "facts",
                                            {{"importance", 42}, {"tags", {"a", 1}}}, std::span<const float>(e)));
  EXPECT_EQ(server.requests_to("/memory/store")[0].body, R"({"content":"remote","category":"facts","agentId":")" +
                                                             agent.to_string() +
                                                             R"(","source":"userprovided","importance":10})");
  ASSERT_TRUE(store.remember_with_embedding(agent, "fallback", types::MemorySource::System, "facts", {},
                                            std::span<const float>(e)));
  auto c = (*s)->pool()->acquire();
  auto st = (*c)->prepare("SELECT content, embedding IS NULL FROM memories");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_text_view(0), "fallback");
  EXPECT_EQ(st->column_int64(1), 1);  // the fallback row has no embedding
  EXPECT_FALSE(*st->step());

  server.enqueue("POST", "/memory/search",
                 ScriptedResponse::json(200, R"({"results":[{"id":1,"content":"hit"}],"count":1})"));
  server.enqueue("POST", "/memory/search", ScriptedResponse::text(503, "busy"));
  auto hits = store.recall_with_embedding("q", 5, types::MemoryFilter::for_agent(agent), std::nullopt);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].agent_id, agent);
  EXPECT_EQ((*hits)[0].scope, "general");
  auto local = store.recall_with_embedding("fall", 5, std::nullopt, std::nullopt);
  ASSERT_TRUE(local);
  ASSERT_EQ(local->size(), 1u);
  EXPECT_EQ((*local)[0].content, "fallback");
}

TEST_F(MemoryApiClientTest, RemoteCreationTimesOutsideTheTimestampRangeAreNow) {
  test::TempDir dir;
  test::EnvGuard token("KESTOVAN_TEST_MEMORY_TOKEN", std::nullopt);
  server.enqueue("GET", "/health", ScriptedResponse::json(200, R"({"status":"ok"})"));
  types::MemoryConfig config = testing::small_config();
  config.backend = "http";
  config.http_url = server.base_url();
  config.http_token_env = "KESTOVAN_TEST_MEMORY_TOKEN";
  auto s = MemorySubstrate::open(dir / "d.db", config, 0.1f);
  ASSERT_TRUE(s);
  server.enqueue("POST", "/memory/search",
                 ScriptedResponse::json(200, R"({"results":[{"id":1,"content":"a","createdAt":1700000000123.9},)"
                                             R"({"id":2,"content":"b","createdAt":1e13},)"
                                             R"({"id":3,"content":"c","createdAt":-1e13},)"
                                             R"({"id":4,"content":"d","createdAt":1e300}],"count":4})"));
  const auto before = base::Timestamp::now();
  auto hits = (*s)->semantic().recall_with_embedding("q", 5, std::nullopt, std::nullopt);
  const auto after = base::Timestamp::now();
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 4u);
  EXPECT_EQ((*hits)[0].created_at.to_rfc3339(), "2023-11-14T22:13:20.123Z");  // truncated to whole ms
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_GE((*hits)[i].created_at, before) << (*hits)[i].content;
    EXPECT_LE((*hits)[i].created_at, after) << (*hits)[i].content;
  }
}

TEST(SemanticBackendChoice, OnlyExactHttpWithBothSettingsSelectsTheService) {
  test::TempDir dir;
  types::MemoryConfig config = testing::small_config();
  config.backend = "HTTP";
  config.http_url = "http://127.0.0.1:1";
  config.http_token_env = "";
  auto upper = MemorySubstrate::open(dir / "a.db", config, 0.1f);
  ASSERT_TRUE(upper);
  EXPECT_FALSE((*upper)->semantic().has_remote());
  config.backend = "http";
  config.http_token_env.reset();
  auto missing = MemorySubstrate::open(dir / "b.db", config, 0.1f);
  ASSERT_TRUE(missing);
  EXPECT_FALSE((*missing)->semantic().has_remote());
  config.http_token_env = "";
  auto unhealthy = MemorySubstrate::open(dir / "c.db", config, 0.1f);
  ASSERT_TRUE(unhealthy);
  EXPECT_TRUE((*unhealthy)->semantic().has_remote());  // kept, retried on use
}

}  // namespace
}  // namespace kestovan::memory
