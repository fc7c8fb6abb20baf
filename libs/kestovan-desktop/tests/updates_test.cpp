// The update check: the feed of the saved channel first, the GitHub release second, and what
// each outcome records.

#include <gtest/gtest.h>

#include "desktop_fixture.hpp"
#include "kestovan/desktop/ui_prefs.hpp"

namespace kestovan::desktop {
namespace {

using json = nlohmann::json;
using R = std::expected<json, std::string>;

json info(bool available, std::string source, bool installable) {
  return json{{"available", available},  {"version", available ? json("2.0.0") : json(nullptr)},
              {"body", nullptr},         {"source", source},
              {"download_url", nullptr}, {"installable", installable},
              {"feed_url", "f"}};
}

TEST(UpdateCheck, FeedThenGithubThenTheWebsiteAnswer) {
  struct Case {
    std::string name;
    R feed, github;
    R expected;  // a value compared by source and available, or the error
  };
  const std::vector<Case> cases = {
      {"feed offers", info(true, "website", true), std::unexpected(std::string("unused")), info(true, "website", true)},
      {"feed none, github newer", info(false, "website", false), info(true, "github", false),
       info(true, "github", false)},
      {"feed none, github none", info(false, "website", false), info(false, "github", false),
       info(false, "website", false)},
      {"feed none, github fails", info(false, "website", false), std::unexpected(std::string("gh down")),
       info(false, "website", false)},
      {"feed fails, github none", std::unexpected(std::string("feed down")), info(false, "github", false),
       info(false, "github", false)},
      {"both fail", std::unexpected(std::string("feed down")), std::unexpected(std::string("gh down")),
       std::unexpected(std::string("feed down"))},
  };
  for (const auto& c : cases) {
    kestovan::test::TempDir dir;
    test::HeadlessDesktop d(dir.path());
    d.manage();
    std::string asked;
    d.shell().services().check_feed = [&](const std::string& feed) {
      asked = feed;
      return c.feed;
    };
    d.shell().services().github_fallback_check = [&](const std::string&) { return c.github; };
    ASSERT_TRUE(d.call("set_release_channel", R"({"channel":"beta"})").ok);
    auto a = d.call("check_for_updates");
    EXPECT_TRUE(asked.ends_with("/downloads/kestovan/beta.json")) << asked;
    ASSERT_EQ(a.ok, c.expected.has_value()) << c.name << " " << a.error;
    const auto prefs = ui_prefs::load_full_prefs(dir / "config" / "ai.kestovan.test");
    EXPECT_TRUE(prefs.updater_last_check_at) << c.name;
    if (a.ok) {
      EXPECT_EQ(a.value["source"], (*c.expected)["source"]) << c.name;
      EXPECT_EQ(a.value["available"], (*c.expected)["available"]) << c.name;
      EXPECT_FALSE(prefs.updater_last_error) << c.name;
    } else {
      EXPECT_EQ(a.error, c.expected.error()) << c.name;
      EXPECT_EQ(prefs.updater_last_error, c.expected.error()) << c.name;
    }
  }
}

TEST(UpdateCheck, TheWebsiteAnswerHasItsFixedShape) {
  kestovan::test::TempDir dir;
  test::HeadlessDesktop d(dir.path());
  d.manage();
  d.shell().services().check_feed = [](const std::string&) -> R { return info(false, "website", false); };
  d.shell().services().github_fallback_check = [](const std::string&) -> R { return info(false, "github", false); };
  auto a = d.call("check_for_updates");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(
      a.value.dump(),
      R"({"available":false,"body":null,"download_url":null,"feed_url":"https://kestovan.ai/downloads/kestovan/latest.json","installable":false,"source":"website","version":null})");
}

}  // namespace
}  // namespace kestovan::desktop
