// A sideloaded dashboard release through the real daemon: its update check reads a loopback
// feed once the router is up, installs the test-signed bundle and serves it; the page
// acknowledges the reload; an edit to the installed files takes the bundle out of service.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "api_daemon.hpp"
#include "support/dashboard_bundle.hpp"
#include "support/http_server.hpp"

namespace kestovan::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

TEST(DashboardSideload, TheDaemonInstallsASignedReleaseFromItsFeedAndServesIt) {
  test::HttpTestServer feed;
  auto zip = dashboard_test::make_zip(dashboard_test::bundle_entries("release-3"));
  auto release = dashboard_test::signed_release("3.0.0", feed.base_url() + "/bundle.zip", zip);
  feed.enqueue("GET", "/feed.json",
               test::ScriptedResponse::json(200, Json{{"version", release.version},
                                                      {"url", release.url},
                                                      {"sha256", release.sha256},
                                                      {"signature", *release.signature}}
                                                     .dump()));
  feed.enqueue("GET", "/bundle.zip", test::ScriptedResponse::text(200, zip, "application/zip"));

  ApiDaemon d(std::map<std::string, std::string>{
      {"KESTOVAN_DASHBOARD_FEED", feed.base_url() + "/feed.json"},
      {"KESTOVAN_DASHBOARD_SIGN_PUBKEY", test::DashboardSigner().public_key_base64()}});
  ASSERT_NE(d.port, 0) << d.daemon->log();
  EXPECT_EQ(d.get("/", false).header("x-kestovan-dashboard-source"), "embedded");
  // The first check runs 15 s after the start.
  ASSERT_TRUE(d.daemon->wait_for_log("installed dashboard sideload bundle version=3.0.0", 90s)) << d.daemon->log();
  EXPECT_EQ(feed.requests_to("/feed.json").size(), 1u);

  auto page = d.get("/", false);
  EXPECT_EQ(page.header("x-kestovan-dashboard-source"), "sideload");
  EXPECT_NE(page.body.find("<p id=\"bundle\">release-3</p>"), std::string::npos);
  EXPECT_EQ(d.get("/manifest.json").body, "{\"name\": \"release-3\"}");

  auto status = Json::parse(d.get("/api/dashboard/sideload-status").body);
  EXPECT_EQ(status["source"], "sideload");
  EXPECT_EQ(status["installed"]["version"], "3.0.0");
  EXPECT_EQ(status["pending_reload"]["sha256"], release.sha256);
  EXPECT_EQ(d.send("POST", "/api/dashboard/sideload-reload-ack", "{}").body, R"({"ok":true})");
  EXPECT_TRUE(Json::parse(d.get("/api/dashboard/sideload-status").body)["pending_reload"].is_null());

  // Edited on disk after the install: not served any more.
  std::ofstream(d.root.path() / "home" / "dashboard" / "current" / "js" / "app.js", std::ios::app) << "\n// edited\n";
  EXPECT_EQ(d.get("/", false).header("x-kestovan-dashboard-source"), "embedded");
  EXPECT_EQ(Json::parse(d.get("/api/dashboard/sideload-status").body)["source"], "embedded");
  EXPECT_TRUE(d.daemon->wait_for_log("dashboard sideload bundle does not match its signed archive")) << d.daemon->log();
}

}  // namespace
}  // namespace kestovan::e2e
