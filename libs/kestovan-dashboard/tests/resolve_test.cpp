#include "kestovan/dashboard/resolve.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "kestovan/dashboard/assets.hpp"
#include "kestovan/dashboard/paths.hpp"
#include "support/dashboard_bundle.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::dashboard {
namespace {

namespace fs = std::filesystem;
using Kind = DashboardSource::Kind;

TEST(DashboardPaths, DevModeSwitchValues) {
  const std::pair<std::optional<std::string>, bool> cases[] = {{" TRUE ", true}, {"1", true},   {"yes", true},
                                                               {"Yes", true},    {"on", false}, {"0", false},
                                                               {"2", false},     {"", false},   {std::nullopt, false}};
  for (const auto& [value, on] : cases) {
    test::EnvGuard env("KESTOVAN_DASHBOARD_DEV", value);
    EXPECT_EQ(paths::dev_disk_reload_enabled(), on) << value.value_or("<unset>");
  }
}

TEST(DashboardPaths, FeedUrlIsTheSettingUnchangedOrTheProductFeed) {
  {
    test::EnvGuard env("KESTOVAN_DASHBOARD_FEED", " http://127.0.0.1:1/feed.json");
    EXPECT_EQ(paths::dashboard_feed_url(), " http://127.0.0.1:1/feed.json");
  }
  test::EnvGuard env("KESTOVAN_DASHBOARD_FEED", std::nullopt);
  auto url = paths::dashboard_feed_url();
  EXPECT_TRUE(url.starts_with("https://")) << url;
  EXPECT_TRUE(url.ends_with("/downloads/kestovan/dashboard/latest.json")) << url;
}

class DashboardSourceChoice : public ::testing::Test {
 protected:
  test::TempDir home;
  test::TempDir dev;
  test::EnvGuard dev_mode{"KESTOVAN_DASHBOARD_DEV", std::nullopt};
  test::EnvGuard dev_root{"KESTOVAN_DASHBOARD_ROOT", std::nullopt};
  fs::path current() const { return home.path() / "dashboard" / "current"; }
};

TEST_F(DashboardSourceChoice, EmbeddedUnlessADirectoryQualifies) {
  EXPECT_EQ(resolve::resolve_dashboard_source(home.path()).kind, Kind::Embedded);
  EXPECT_EQ(resolve::resolve_dashboard_source(home.path()).label(), "embedded");
  // A folder where the body part should be is no bundle.
  fs::create_directories(current() / "index_body.html");
  EXPECT_EQ(resolve::resolve_dashboard_source(home.path()).kind, Kind::Embedded);
}

TEST_F(DashboardSourceChoice, DevRootWithoutPartsIsDevDiskButGivesTheEmbeddedPageWithAWarning) {
  test::EnvGuard on("KESTOVAN_DASHBOARD_DEV", "1");
  test::EnvGuard root("KESTOVAN_DASHBOARD_ROOT", " " + dev.path().string() + " ");
  auto source = resolve::resolve_dashboard_source(home.path());
  ASSERT_EQ(source.kind, Kind::DevDisk);
  EXPECT_EQ(source.dir, dev.path());
  EXPECT_EQ(source.label(), "dev-disk");

  test::LogCapture log("dashboard");
  EXPECT_EQ(resolve::assemble_html(source), assemble_embedded());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("warning dashboard disk assemble failed; falling back to embedded error=" +
                                         (dev.path() / "index_head.html").string()))
      << log.lines()[0];
  EXPECT_TRUE(log.lines()[0].ends_with(" root=" + dev.path().string())) << log.lines()[0];
}

TEST_F(DashboardSourceChoice, DevDiskPageIsReadAfreshOnEachRequest) {
  test::EnvGuard on("KESTOVAN_DASHBOARD_DEV", "true");
  test::EnvGuard root("KESTOVAN_DASHBOARD_ROOT", dev.path().string());
  dashboard_test::write_embedded_parts(dev.path());
  auto source = resolve::resolve_dashboard_source(home.path());
  EXPECT_EQ(resolve::assemble_html(source), assemble_embedded());
  dashboard_test::write_file(dev.path() / "css/theme.css", "body { --edited: 1; }");
  EXPECT_NE(resolve::assemble_html(source).find("--edited: 1"), std::string::npos);
}

TEST_F(DashboardSourceChoice, DevModeWithoutARootFallsThroughToTheBundleOrEmbedded) {
  test::EnvGuard on("KESTOVAN_DASHBOARD_DEV", "1");
  test::EnvGuard root("KESTOVAN_DASHBOARD_ROOT", (dev.path() / "missing").string());
  // The working directory holds no source tree either.
  auto cwd = fs::current_path();
  fs::current_path(dev.path());
  EXPECT_EQ(resolve::resolve_dashboard_source(home.path()).kind, Kind::Embedded);
  fs::create_directories(dev.path() / "libs/kestovan-dashboard/static");
  dashboard_test::write_file(dev.path() / "libs/kestovan-dashboard/static/index_body.html", "<body>");
  auto source = resolve::resolve_dashboard_source(home.path());
  fs::current_path(cwd);
  EXPECT_EQ(source.kind, Kind::DevDisk);
  EXPECT_EQ(source.dir, fs::path("libs/kestovan-dashboard/static"));
}

TEST_F(DashboardSourceChoice, AssetsComeFromTheDirectoryWhenTheyRead) {
  dashboard_test::write_file(dev.path() / "manifest.json", "{\"from\": \"disk\"}");
  dashboard_test::write_file(dev.path() / "sw.js", "bad \xff utf-8");
  dashboard_test::write_file(dev.path() / "logo.png", std::string("\x89PNG\xff", 5));
  DashboardSource disk{Kind::DevDisk, dev.path()};
  EXPECT_EQ(assets::read_text(disk, "manifest.json", "embedded"), "{\"from\": \"disk\"}");
  EXPECT_EQ(assets::read_text(disk, "sw.js", "embedded sw"), "embedded sw");
  EXPECT_EQ(assets::read_text(disk, "missing.json", "embedded"), "embedded");
  EXPECT_EQ(assets::read_bytes(disk, "logo.png", "embedded"), std::string("\x89PNG\xff", 5));
  EXPECT_EQ(assets::read_bytes(DashboardSource{}, "logo.png", "embedded"), "embedded");
}

}  // namespace
}  // namespace kestovan::dashboard
