#include "kestovan/runtime/llm/provider_health.hpp"

#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/http_server.hpp"

namespace kestovan::runtime::llm {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::ScriptedResponse;

using kestovan::test::run;

TEST(ProviderHealth, ProbeUrls) {
  EXPECT_EQ(probe_url("ollama", "http://localhost:11434/v1"), "http://localhost:11434/api/tags");
  EXPECT_EQ(probe_url("Ollama", "http://localhost:11434/v1/"), "http://localhost:11434/api/tags");
  EXPECT_EQ(probe_url("vllm", "http://localhost:8000/v1/"), "http://localhost:8000/v1/models");
}

TEST(ProviderHealth, OpenAiStyleListing) {
  HttpTestServer server;
  server.enqueue("GET", "/v1/models",
                 ScriptedResponse::json(200, R"({"object":"list","data":[{"id":"qwen2.5-7b","object":"model"},
                                              {"object":"model"},{"id":42},{"id":"llama-3.1-8b"}]})"));
  auto r = run(probe_provider_inner("vllm", server.base_url() + "/v1/", std::string("sk-remote-key")));
  EXPECT_TRUE(r.reachable);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.discovered_models, (std::vector<std::string>{"qwen2.5-7b", "llama-3.1-8b"}));
  auto seen = server.requests_to("/v1/models");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization").value_or(""), "Bearer sk-remote-key");
}

TEST(ProviderHealth, OllamaTagsAndKeyRules) {
  HttpTestServer server;
  server.enqueue("GET", "/api/tags",
                 ScriptedResponse::json(200, R"({"models":[{"name":"llama3.2:latest","size":1},{"name":"mistral"}]})"));
  auto r = run(probe_provider_inner("ollama", server.base_url() + "/v1", std::string("secret")));
  EXPECT_TRUE(r.reachable);
  EXPECT_EQ(r.discovered_models, (std::vector<std::string>{"llama3.2:latest", "mistral"}));
  // A local Ollama never receives a key.
  EXPECT_FALSE(server.requests_to("/api/tags").at(0).has_header("authorization"));
}

TEST(ProviderHealth, FailureOutcomes) {
  HttpTestServer server;
  server.enqueue("GET", "/denied/models", ScriptedResponse::json(401, R"({"error":"no"})"));
  server.enqueue("GET", "/html/models", ScriptedResponse::text(200, "<html>hi</html>", "text/html"));
  server.enqueue("GET", "/empty/models", ScriptedResponse::json(200, R"({"data":[]})"));

  auto denied = run(probe_provider("openai", server.base_url() + "/denied"));
  EXPECT_FALSE(denied.reachable);
  ASSERT_TRUE(denied.error.has_value());
  EXPECT_EQ(*denied.error, "HTTP 401 Unauthorized");

  auto html = run(probe_provider("openai", server.base_url() + "/html"));
  EXPECT_TRUE(html.reachable);
  ASSERT_TRUE(html.error.has_value());
  EXPECT_TRUE(html.error->starts_with("Invalid JSON: ")) << *html.error;
  EXPECT_TRUE(html.discovered_models.empty());

  auto empty = run(probe_provider("openai", server.base_url() + "/empty"));
  EXPECT_TRUE(empty.reachable);
  EXPECT_FALSE(empty.error.has_value());
  EXPECT_TRUE(empty.discovered_models.empty());

  std::string dead;
  {
    HttpTestServer gone;
    dead = gone.base_url();
  }
  auto down = run(probe_provider("lmstudio", dead + "/v1"));
  EXPECT_FALSE(down.reachable);
  EXPECT_TRUE(down.error.has_value());
}

TEST(ProviderHealth, CacheServesCopiesUntilTtl) {
  HttpTestServer server;
  server.enqueue("GET", "/v1/models", ScriptedResponse::json(503, "{}"));
  auto now = std::chrono::steady_clock::now();
  ProbeCache cache(60s, [&] { return now; });
  auto base = server.base_url() + "/v1";
  auto first = run(probe_provider_cached("vllm", base, cache));
  auto second = run(probe_provider_cached("vllm", base, cache));
  EXPECT_EQ(first, second);  // the failure is cached too
  EXPECT_EQ(server.request_count(), 1u);
  now += 60s;
  run(probe_provider_cached("vllm", base, cache));
  EXPECT_EQ(server.request_count(), 2u);

  EXPECT_EQ(ProbeCache::key_for("p", "u", std::string_view("   ")), std::string("p\0u", 3));
  EXPECT_EQ(ProbeCache::key_for("p", "u", std::string_view(" abcd ")), std::string("p\0u\0"
                                                                                   "4",
                                                                                   5));
  EXPECT_EQ(ProbeCache::key_for("p", "u", std::string_view("sk-secret")).find("secret"), std::string::npos);
}

TEST(ProviderHealth, Classification) {
  EXPECT_FALSE(is_local_provider("ollama-cloud"));
  EXPECT_FALSE(is_local_provider(" ollama_cloud "));
  EXPECT_TRUE(is_local_provider("LMStudio"));
  EXPECT_TRUE(is_local_provider("ollama"));
  EXPECT_FALSE(is_local_provider("openai"));
  EXPECT_TRUE(is_opencode_go_provider("OpenCode_Go"));
  EXPECT_FALSE(is_opencode_go_provider("opencode"));
}

}  // namespace
}  // namespace kestovan::runtime::llm
