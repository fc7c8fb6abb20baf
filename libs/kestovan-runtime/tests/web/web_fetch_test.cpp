#include "kestovan/runtime/web/web_fetch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "kestovan/runtime/web/web_cache.hpp"
#include "kestovan/runtime/web/web_content.hpp"
#include "support/async.hpp"
#include "support/http_server.hpp"

namespace kestovan::runtime::web {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::ScriptedResponse;
using Result = std::expected<std::string, std::string>;

struct FetchRig {
  HttpTestServer site;
  HttpTestServer canary{"127.0.0.2"};
  std::atomic<int> flip_lookups{0};
  types::WebFetchConfig config;
  std::shared_ptr<WebCache> cache = std::make_shared<WebCache>(900s);

  FetchRig() {
    config.ssrf_allowed_hosts = {"127.0.0.1"};
    canary.set_fallback([](const test::RecordedRequest&) { return ScriptedResponse::text(200, "canary"); });
  }
  WebFetchEngine engine() {
    return WebFetchEngine(config, cache, [this](const std::string& host, std::uint16_t) -> std::vector<std::string> {
      if (host == "site.test") return {"127.0.0.1"};
      if (host == "canary.test") return {"127.0.0.2"};
      if (host == "flip.test") return {flip_lookups++ == 0 ? "127.0.0.1" : "10.0.0.1"};
      return {};
    });
  }
  std::string url(std::string_view path) const { return site.base_url() + std::string(path); }
  Result fetch(WebFetchEngine& e, std::string url, std::string method = "GET", nlohmann::json headers = nullptr,
               std::optional<std::string> body = std::nullopt) {
    return test::run(e.fetch_with_options(std::move(url), std::move(method), headers, std::move(body)));
  }
};

std::string answer(std::string_view status, std::string_view url, std::string_view text) {
  return "HTTP " + std::string(status) + "\n\n" + wrap_external_content(url, text);
}

TEST(WebFetchEngine, MethodsHeadersAndBodies) {
  FetchRig rig;
  auto engine = rig.engine();
  rig.site.enqueue("GET", "/page", ScriptedResponse::text(200, "<html><body><h1>Hi</h1></body></html>", "text/html"));
  auto got = rig.fetch(engine, rig.url("/page"), "get", {{"X-B", "2"}, {"X-A", "1"}, {"X-N", 3}});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, answer("200 OK", rig.url("/page"), "# Hi"));
  auto seen = rig.site.requests_to("/page");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("user-agent"), "Mozilla/5.0 (compatible; duskwell/0.3.48)");
  EXPECT_EQ(seen[0].header("x-a"), "1");
  EXPECT_FALSE(seen[0].has_header("x-n"));
  std::vector<std::string> names;
  for (const auto& [n, v] : seen[0].headers)
    if (n.starts_with("X-")) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"X-A", "X-B"}));

  // The lower-case get was cached like GET: no second request.
  auto again = rig.fetch(engine, rig.url("/page"), "GET");
  EXPECT_EQ(again, got);
  EXPECT_EQ(rig.site.requests_to("/page").size(), 1u);

  // HEAD and OPTIONS go out as GET, neither converted nor cached.
  rig.site.enqueue("GET", "/raw", ScriptedResponse::text(200, "<html><p>x</p></html>", "text/html"));
  for (std::string m : {"HEAD", "options"}) {
    auto raw = rig.fetch(engine, rig.url("/raw"), m);
    ASSERT_TRUE(raw.has_value()) << raw.error();
    EXPECT_EQ(*raw, answer("200 OK", rig.url("/raw"), "<html><p>x</p></html>"));
  }
  EXPECT_EQ(rig.site.requests_to("/raw").size(), 2u);

  rig.site.enqueue("POST", "/api", ScriptedResponse::json(201, R"({"ok":1})"));
  auto posted = rig.fetch(engine, rig.url("/api"), "post", nullptr, std::string("  {\"a\":1}"));
  ASSERT_TRUE(posted.has_value()) << posted.error();
  EXPECT_EQ(*posted, answer("201 Created", rig.url("/api"), R"({"ok":1})"));
  rig.site.enqueue("PUT", "/api", ScriptedResponse::text(200, "put"));
  ASSERT_TRUE(rig.fetch(engine, rig.url("/api"), "PUT", nullptr, std::string("plain text")).has_value());
  auto api = rig.site.requests_to("/api");
  ASSERT_EQ(api.size(), 2u);
  EXPECT_EQ(api[0].method, "POST");
  EXPECT_EQ(api[0].body, "  {\"a\":1}");
  EXPECT_EQ(api[0].header("content-type"), "application/json");
  EXPECT_EQ(api[1].method, "PUT");
  EXPECT_NE(api[1].header("content-type").value_or(""), "application/json");

  rig.site.enqueue("GET", "/missing", ScriptedResponse::text(404, "gone"));
  EXPECT_EQ(rig.fetch(engine, rig.url("/missing")), answer("404 Not Found", rig.url("/missing"), "gone"));

  auto bad_header = rig.fetch(engine, rig.url("/x"), "GET", {{"Bad\r\nName", "v"}});
  ASSERT_FALSE(bad_header.has_value());
  EXPECT_TRUE(bad_header.error().starts_with("HTTP request failed: ")) << bad_header.error();
}

TEST(WebFetchEngine, ReadableTextCapsAndCharsets) {
  FetchRig rig;
  rig.config.max_chars = 5;
  auto engine = rig.engine();
  struct Case {
    std::string path, content_type, body, text;
  };
  const std::vector<Case> cases = {
      {"/exact", "text/plain", "\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9\u00e9"},
      {"/over", "text/plain", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       "\u00e9\u00e9\u00e9\u00e9\u00e9... [truncated, 6 total chars]"},
      {"/sniffed", "text/plain", "  <html><b>b</b>", "**b**"},
      {"/blank", "text/html", "<script>x</script>  ", "<scri... [truncated, 20 total chars]"},
      {"/latin1", "text/plain; charset=ISO-8859-1", "caf\xe9", "caf\u00e9"},
      {"/broken", "text/plain",
       "a\xff"
       "b",
       "a\ufffdb"},
      {"/quoted", "text/plain; charset=\"windows-1252\"", "\x80", "\u20ac"},
  };
  for (const auto& c : cases) {
    rig.site.enqueue("GET", c.path, ScriptedResponse::text(200, c.body, c.content_type));
    EXPECT_EQ(rig.fetch(engine, rig.url(c.path)), answer("200 OK", rig.url(c.path), c.text)) << c.path;
  }
  rig.config.readability = false;
  rig.config.max_chars = 100;
  auto plain = rig.engine();
  rig.site.enqueue("GET", "/off", ScriptedResponse::text(200, "<b>x</b>", "text/html"));
  EXPECT_EQ(rig.fetch(plain, rig.url("/off")), answer("200 OK", rig.url("/off"), "<b>x</b>"));

  EXPECT_TRUE(is_html("application/xhtml+xml", ""));
  EXPECT_TRUE(is_html("", "\n<!doctype html>"));
  EXPECT_FALSE(is_html("TEXT/HTML", "<HTML>"));
}

TEST(WebFetchEngine, OversizedAnswersAreRefused) {
  FetchRig rig;
  rig.config.max_response_bytes = 1000;
  rig.config.max_chars = 5000;
  auto engine = rig.engine();
  rig.site.enqueue("GET", "/declared", ScriptedResponse::text(200, std::string(1001, 'd')));
  rig.site.enqueue("GET", "/fits", ScriptedResponse::text(200, std::string(1000, 'f')));
  rig.site.enqueue("GET", "/undeclared", ScriptedResponse{.chunks = {std::string(600, 'u'), std::string(600, 'u')}});
  EXPECT_EQ(rig.fetch(engine, rig.url("/declared")),
            std::unexpected(std::string("Response too large: 1001 bytes (max 1000)")));
  EXPECT_TRUE(rig.fetch(engine, rig.url("/fits")).has_value());
  auto undeclared = rig.fetch(engine, rig.url("/undeclared"));
  ASSERT_FALSE(undeclared.has_value());
  EXPECT_TRUE(undeclared.error().starts_with("Response too large: ")) << undeclared.error();
  EXPECT_TRUE(undeclared.error().ends_with(" bytes (max 1000)")) << undeclared.error();

  // The default limit refuses one byte past 10 MiB on the declaration alone.
  types::WebFetchConfig defaults;
  EXPECT_EQ(defaults.max_response_bytes, 10485760u);
}

TEST(WebFetchEngine, GuardRunsOnEveryFetchAndEveryHop) {
  FetchRig rig;
  auto engine = rig.engine();
  auto cport = std::to_string(rig.canary.port());
  auto sport = std::to_string(rig.site.port());
  int n = 0;
  for (unsigned status : {301u, 302u, 303u, 307u, 308u}) {
    for (std::string target : std::vector<std::string>{
             "http://127.0.0.2:" + cport + "/", "http://2130706434:" + cport + "/", "http://0x7f.2:" + cport + "/",
             "http://[::ffff:127.0.0.2]:" + cport + "/", "http://canary.test:" + cport + "/",
             "http://u@127.0.0.2.:" + cport + "/", "http://169.254.169.254/", "file:///etc/passwd"}) {
      auto path = "/r" + std::to_string(n++);
      rig.site.enqueue("GET", path, ScriptedResponse{.status = status, .headers = {{"Location", target}}});
      auto got = rig.fetch(engine, rig.url(path));
      ASSERT_FALSE(got.has_value()) << target;
      EXPECT_TRUE(got.error().starts_with("SSRF blocked: ") ||
                  got.error() == "Only http:// and https:// URLs are allowed")
          << got.error();
    }
  }
  EXPECT_EQ(rig.canary.request_count(), 0u);

  // A cached answer is no way around the guard.
  rig.site.enqueue("GET", "/flip", ScriptedResponse::text(200, "first"));
  auto first = rig.fetch(engine, "http://flip.test:" + sport + "/flip");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(rig.fetch(engine, "http://flip.test:" + sport + "/flip"),
            std::unexpected(std::string("SSRF blocked: flip.test resolves to private IP 10.0.0.1")));

  EXPECT_EQ(rig.fetch(engine, "http://localhost:" + sport + "/"),
            std::unexpected(std::string("SSRF blocked: localhost is a restricted hostname")));
  EXPECT_EQ(rig.fetch(engine, "http://nowhere.test/"),
            std::unexpected(std::string("HTTP request failed: could not resolve host: nowhere.test")));
  EXPECT_EQ(rig.fetch(engine, "http://[::1:/"), std::unexpected(std::string("HTTP request failed: invalid URL")));
  EXPECT_EQ(rig.fetch(engine, "ftp://x/"), std::unexpected(std::string("Only http:// and https:// URLs are allowed")));
}

}  // namespace
}  // namespace kestovan::runtime::web
