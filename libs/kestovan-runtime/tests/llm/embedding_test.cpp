#include "kestovan/runtime/llm/embedding.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/async.hpp"
#include "support/expected.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::llm {
namespace {

using test::HttpTestServer;
using test::ScriptedResponse;

using kestovan::test::run;

std::unique_ptr<EmbeddingDriver> make(std::string provider, std::optional<std::string> base, std::string env = "") {
  auto d = create_embedding_driver_with_http(provider, "nomic-embed-text", env, base, base::HttpClient());
  EXPECT_TRUE(d.has_value());
  return std::move(*d);
}

TEST(Embedding, BaseUrlRules) {
  EXPECT_EQ(embedding_base_url("openai", std::string("https://proxy.example/v1/")), "https://proxy.example/v1");
  EXPECT_EQ(embedding_base_url("ollama", std::string("http://gpu-box:11434")), "http://gpu-box:11434/v1");
  EXPECT_EQ(embedding_base_url("custom", std::string("http://gpu-box:11434")), "http://gpu-box:11434");
  EXPECT_EQ(embedding_base_url("openai", std::string("///")), "/v1");
  EXPECT_EQ(embedding_base_url("ollama", std::string("")), "http://localhost:11434/v1");
  EXPECT_EQ(embedding_base_url("ollama", std::nullopt), "http://localhost:11434/v1");
  EXPECT_EQ(embedding_base_url("Ollama", std::nullopt), "https://Ollama/v1");
  EXPECT_EQ(embedding_dimensions_for_model("all-MiniLM-L6-v2"), 384u);
  EXPECT_EQ(embedding_dimensions_for_model("ALL-MINILM-L6-V2"), 1536u);
  EXPECT_EQ(embedding_dimensions_for_model("text-embedding-3-large"), 3072u);
  EXPECT_EQ(embedding_dimensions_for_model("something-else"), 1536u);
}

TEST(Embedding, EmbedsAgainstAnOpenAiCompatibleServer) {
  HttpTestServer server;
  server.enqueue("POST", "/v1/embeddings", ScriptedResponse::json(200, R"({
      "object":"list","model":"nomic-embed-text","usage":{"prompt_tokens":4,"total_tokens":4},
      "data":[{"object":"embedding","index":0,"embedding":[0.25,-1.5,3]},
              {"object":"embedding","index":1,"embedding":[1,2,3]}]})"));
  test::EnvGuard key("EMBED_TEST_KEY", "sk-embed-secret");
  auto driver = make("custom", server.base_url() + "/v1", "EMBED_TEST_KEY");
  EXPECT_EQ(driver->dimensions(), 768u);
  auto r = run(driver->embed({"first text", "second"}));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (std::vector<float>{0.25f, -1.5f, 3.0f}));

  auto seen = server.requests_to("/v1/embeddings");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization").value_or(""), "Bearer sk-embed-secret");
  EXPECT_EQ(seen[0].header("content-type").value_or(""), "application/json");
  auto body = nlohmann::ordered_json::parse(seen[0].body);
  EXPECT_EQ(body.begin().key(), "model");
  EXPECT_EQ(body["input"], nlohmann::json::array({"first text", "second"}));

  auto none = run(driver->embed({}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(server.request_count(), 1u);  // no traffic for an empty list
}

TEST(Embedding, LocalOllamaGetsNoKey) {
  HttpTestServer server;
  server.enqueue("POST", "/v1/embeddings", ScriptedResponse::json(200, R"({"data":[{"embedding":[1]}]})"));
  test::EnvGuard key("OLLAMA_API_KEY", "cloud-secret");
  auto driver = make("ollama", server.base_url(), "OLLAMA_API_KEY");
  auto one = run(driver->embed_one("hello"));
  ASSERT_TRUE(one.has_value()) << one.error().to_string();
  EXPECT_EQ(*one, std::vector<float>{1.0f});
  EXPECT_FALSE(server.requests_to("/v1/embeddings").at(0).has_header("authorization"));
}

TEST(Embedding, Errors) {
  HttpTestServer server;
  server.enqueue("POST", "/created/embeddings", ScriptedResponse::json(201, R"({"data":[]})"));
  server.enqueue("POST", "/empty/embeddings", ScriptedResponse::json(200, R"({"data":[]})"));
  server.enqueue("POST", "/nodata/embeddings", ScriptedResponse::json(200, R"({"result":[]})"));
  server.enqueue("POST", "/html/embeddings", ScriptedResponse::text(200, "<html></html>", "text/html"));
  server.enqueue("POST", "/limit/embeddings", ScriptedResponse::json(429, R"({"error":"slow down"})"));

  auto created = run(make("x", server.base_url() + "/created")->embed({"a"}));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind, EmbeddingError::Kind::Api);
  EXPECT_EQ(created.error().status, 201);

  auto empty_one = run(make("x", server.base_url() + "/empty")->embed_one("a"));
  ASSERT_FALSE(empty_one.has_value());
  EXPECT_EQ(empty_one.error().to_string(), "Parse error: Empty embedding response");

  EXPECT_THAT(run(make("x", server.base_url() + "/nodata")->embed({"a"})),
              test::HoldsError(::testing::Field(&EmbeddingError::kind, EmbeddingError::Kind::Parse)));
  EXPECT_THAT(run(make("x", server.base_url() + "/html")->embed({"a"})),
              test::HoldsError(::testing::Field(&EmbeddingError::kind, EmbeddingError::Kind::Parse)));
  auto limited = run(make("x", server.base_url() + "/limit")->embed({"a"}));
  EXPECT_THAT(limited, test::HoldsError(::testing::Property(&EmbeddingError::to_string,
                                                            R"(API error (status 429): {"error":"slow down"})")));

  std::string dead;
  {
    HttpTestServer gone;
    dead = gone.base_url();
  }
  EXPECT_EQ(run(make("x", dead)->embed({"a"})).error().kind, EmbeddingError::Kind::Http);
}

}  // namespace
}  // namespace kestovan::runtime::llm
