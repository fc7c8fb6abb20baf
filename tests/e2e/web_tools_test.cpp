// The web and image tools through the real daemon: the fake model calls web_search,
// web_fetch (an admitted page and a private address) and image_generate; what each tool
// answered reaches the model, the link block rides on the user's message, and the picture is
// served by the upload route.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api_daemon.hpp"
#include "kestovan/base/crypto.hpp"
#include "support/search_fakes.hpp"

namespace kestovan::e2e {
namespace {

using Json = nlohmann::json;
using test::FakeReply;
using test::ScriptedResponse;


TEST(WebToolsDaemon, SearchFetchAndImageThroughOneTurn) {
  test::FakeProvider provider;
  test::HttpTestServer site;  // DuckDuckGo's fake and the page to fetch
  site.replace("GET", "/html/",
               ScriptedResponse::text(
                   200, test::ddg_page({{"Kestovan docs", "https://docs.example/k", "The agent OS"}}), "text/html"));
  site.replace("GET", "/page",
               ScriptedResponse::text(200, "<html><body><main><h1>Fetched</h1><p>Body text</p></main></body></html>",
                                      "text/html"));
  const std::string picture = "\x89PNG\r\n\x1a\nfake-picture-bytes";
  provider.server().replace(
      "POST", "/v1/images/generations",
      ScriptedResponse::json(200, Json{{"data", {{{"b64_json", base::base64_encode(picture)}}}}}.dump()));

  provider.push(FakeReply::tool_call("web_search", {{"query", "kestovan"}}, "call_s"));
  provider.push(FakeReply::tool_call("web_fetch", {{"url", site.base_url() + "/page"}}, "call_f"));
  provider.push(FakeReply::tool_call("web_fetch", {{"url", "http://10.1.2.3/admin"}}, "call_p"));
  provider.push(FakeReply::tool_call("image_generate", {{"prompt", "a cat"}}, "call_i"));
  provider.push(FakeReply::text("All done"));

  std::string config = fake_model_config(provider) + "\n[provider_urls]\nduckduckgo = \"" + site.base_url() +
                       "\"\nopenai = \"" + provider.openai_base_url() +
                       "\"\n\n[web]\nsearch_provider = \"duck_duck_go\"\n\n[web.fetch]\nssrf_allowed_hosts = "
                       "[\"127.0.0.1\"]\n\n[links]\nenabled = true\n";
  ApiDaemon d({{"E2E_FAKE_KEY", "fake-key"}, {"OPENAI_API_KEY", "sk-e2e"}}, config);
  ASSERT_NE(d.port, 0) << d.daemon->log();
  const std::string agent = d.assistant_id();
  ASSERT_FALSE(agent.empty());

  auto reply = d.send("POST", "/api/agents/" + agent + "/message",
                      R"({"message":"Please read https://docs.example/start and http://localhost:9/x"})");
  ASSERT_EQ(reply.status, 200) << reply.body << d.daemon->log();
  EXPECT_NE(reply.body.find("All done"), std::string::npos) << reply.body;

  // The link block went to the model with the user's message; the private address did not.
  auto first = provider.body(0).dump();
  EXPECT_NE(first.find("[Link Context - URLs detected in message]\\n- https://docs.example/start\\n"),
            std::string::npos)
      << first;
  EXPECT_EQ(first.find("- http://localhost:9/x"), std::string::npos);

  auto results = tool_results(provider);
  ASSERT_EQ(results.size(), 4u) << provider.body(provider.model_calls().size() - 1).dump();
  EXPECT_NE(results[0].find("Search results for 'kestovan':\n\n1. Kestovan docs\n   URL: https://docs.example/k"),
            std::string::npos)
      << results[0];
  EXPECT_TRUE(results[1].starts_with("HTTP 200 OK\n\n<<<EXTCONTENT_")) << results[1];
  EXPECT_NE(results[1].find("# Fetched\n\n\nBody text"), std::string::npos) << results[1];
  EXPECT_NE(results[2].find("SSRF blocked: 10.1.2.3 resolves to private IP 10.1.2.3"), std::string::npos) << results[2];
  ASSERT_EQ(site.requests_to("/page").size(), 1u);

  auto image = Json::parse(results[3], nullptr, false);
  ASSERT_TRUE(image.is_object()) << results[3];
  ASSERT_EQ(image["image_urls"].size(), 1u) << image;
  auto served = d.get(image["image_urls"][0].get<std::string>());
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, picture);
  EXPECT_EQ(served.header("content-type").value_or(""), "image/png");
  EXPECT_EQ(image["images_generated"], 1);
}

// The SSE frames of one streamed turn whose event is `name`, their data parsed.
std::vector<Json> sse_events(const std::string& body, std::string_view name) {
  std::vector<Json> out;
  const std::string head = "event: " + std::string(name) + "\ndata: ";
  for (std::size_t at = body.find(head); at != std::string::npos; at = body.find(head, at + 1)) {
    const std::size_t start = at + head.size();
    const std::size_t end = body.find('\n', start);
    out.push_back(
        Json::parse(body.substr(start, end == std::string::npos ? std::string::npos : end - start), nullptr, false));
  }
  return out;
}

// The same tools through the streaming route: each result reaches the client as a tool_result
// event of the turn's stream, before the turn's end.
TEST(WebToolsDaemon, ToolResultsAreStreamedToTheClient) {
  test::FakeProvider provider;
  test::HttpTestServer site;
  site.replace("GET", "/html/",
               ScriptedResponse::text(
                   200, test::ddg_page({{"Kestovan docs", "https://docs.example/k", "The agent OS"}}), "text/html"));
  site.replace("GET", "/page",
               ScriptedResponse::text(200, "<html><body><main><h1>Fetched</h1><p>Body text</p></main></body></html>",
                                      "text/html"));
  provider.push(FakeReply::tool_call("web_search", {{"query", "kestovan"}}, "call_s"));
  provider.push(FakeReply::tool_call("web_fetch", {{"url", site.base_url() + "/page"}}, "call_f"));
  provider.push(FakeReply::tool_call("web_fetch", {{"url", "http://10.1.2.3/admin"}}, "call_p"));
  provider.push(FakeReply::text("Streamed done"));

  std::string config = fake_model_config(provider) + "\n[provider_urls]\nduckduckgo = \"" + site.base_url() +
                       "\"\n\n[web]\nsearch_provider = \"duck_duck_go\"\n\n[web.fetch]\nssrf_allowed_hosts = "
                       "[\"127.0.0.1\"]\n";
  ApiDaemon d({{"E2E_FAKE_KEY", "fake-key"}}, config);
  ASSERT_NE(d.port, 0) << d.daemon->log();
  const std::string agent = d.assistant_id();

  auto streamed = d.send("POST", "/api/agents/" + agent + "/message/stream",
                         R"({"message":"Please search the web for kestovan and fetch the pages you find for me now"})");
  ASSERT_EQ(streamed.status, 200) << streamed.body << d.daemon->log();
  EXPECT_EQ(streamed.header("content-type").value_or(""), "text/event-stream");
  const auto results = sse_events(streamed.body, "tool_result");
  ASSERT_EQ(results.size(), 3u) << streamed.body;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"call_s", "web_search"}, {"call_f", "web_fetch"}, {"call_p", "web_fetch"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(results[i]["id"], expected[i].first) << results[i];
    EXPECT_EQ(results[i]["tool"], expected[i].second) << results[i];
  }
  EXPECT_NE(results[0]["result"].get<std::string>().find("1. Kestovan docs\n   URL: https://docs.example/k"),
            std::string::npos)
      << results[0];
  EXPECT_EQ(results[0]["is_error"], false);
  EXPECT_NE(results[1]["result"].get<std::string>().find("# Fetched\n\n\nBody text"), std::string::npos) << results[1];
  EXPECT_NE(results[2]["result"].get<std::string>().find("SSRF blocked: 10.1.2.3 resolves to private IP 10.1.2.3"),
            std::string::npos)
      << results[2];
  EXPECT_EQ(results[2]["is_error"], true);
  // Every result is shown before the turn's last model call ends; the client saw what the model
  // was sent.
  EXPECT_LT(streamed.body.rfind("event: tool_result"), streamed.body.rfind("event: done"));
  const auto model_saw = tool_results(provider);
  ASSERT_EQ(model_saw.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(results[i]["result"], model_saw[i]);
  ASSERT_EQ(site.requests_to("/page").size(), 1u);
}

}  // namespace
}  // namespace kestovan::e2e
