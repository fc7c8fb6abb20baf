#include "kestovan/runtime/web/link_understanding.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace kestovan::runtime::web {
namespace {

using Urls = std::vector<std::string>;

TEST(LinkContext, FindsAddressesAsWrittenInProse) {
  struct Case {
    std::string text;
    Urls urls;
  };
  const std::vector<Case> cases = {
      {"See https://example.com/docs.", {"https://example.com/docs"}},
      {"(http://a.example/x), then http://b.example/y, ok", {"http://a.example/x", "http://b.example/y"}},
      {"https://en.wikipedia.org/wiki/Foo_(bar) here", {"https://en.wikipedia.org/wiki/Foo_"}},
      {"HTTPS://LOUD.example ftp://x.example file:///etc", {}},
      {"http://x", {}},
      {"http://dup.example http://dup.example http://DUP.example http://dup.example",
       {"http://dup.example", "http://DUP.example"}},
      {"https://caf\u00e9.example/p\u00e4th\u00a0more words", {"https://caf\u00e9.example/p\u00e4th\u00a0more"}},
      {"<https://angle.example/>\"https://q.example/\"", {"https://angle.example/", "https://q.example/"}},
      {"http://172.32.0.1/ http://127.0.0.2/ http://169.254.1.1/",
       {"http://172.32.0.1/", "http://127.0.0.2/", "http://169.254.1.1/"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_urls(c.text, 10), c.urls) << c.text;
}

TEST(LinkContext, LeavesOutPrivateHostsAndLogsEachOnce) {
  test::LogCapture logs("runtime");
  auto urls = extract_urls(
      "http://localhost:8080/a http://LOCALHOST/b http://10.1.2.3/ http://192.168.0.1/ http://172.20.0.5/ "
      "http://printer.local/ http://metadata.google.internal/ http://169.254.169.254/ http://10.1.2.3/ "
      "https://ok.example/",
      10);
  EXPECT_EQ(urls, Urls{"https://ok.example/"});
  EXPECT_EQ(logs.count("warning Rejected private/SSRF URL: "), 8u) << logs.text();
  EXPECT_TRUE(logs.has("warning Rejected private/SSRF URL: http://LOCALHOST/b"));
}

TEST(LinkContext, BlockListsUpToTheLimit) {
  types::LinkConfig config;
  std::string message =
      "http://10.0.0.1/ http://a.example/ http://a.example/ http://b.example/ http://c.example/ "
      "http://d.example/ http://e.example/";
  EXPECT_EQ(build_link_context(message, config), std::nullopt);  // off by default
  config.enabled = true;
  EXPECT_EQ(
      build_link_context(message, config),
      "\n\n[Link Context - URLs detected in message]\n- http://a.example/\n- http://b.example/\n"
      "- http://c.example/\nUse web_fetch to retrieve content from these URLs if relevant to the user's request.\n");
  config.max_links = 0;
  EXPECT_EQ(build_link_context(message, config),
            "\n\n[Link Context - URLs detected in message]\n- http://a.example/\n"
            "Use web_fetch to retrieve content from these URLs if relevant to the user's request.\n");
  EXPECT_EQ(build_link_context("only http://localhost/ here", config), std::nullopt);
  EXPECT_EQ(build_link_context("no links", config), std::nullopt);
}

}  // namespace
}  // namespace kestovan::runtime::web
