// The dashboard in a real browser: Debian's chromium driven by playwright-core against the
// real daemon at 1440x900. Every page loads without a script error or a failed request of
// the daemon's own; pages over routes this build lacks say so; nothing reaches another
// origin (the browser is answered empty and the requests listed), the analytics service
// least of all; and a script a development tree puts in the body without the page's nonce
// does not run.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "api_daemon.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const fs::path kE2eDir = fs::path(KESTOVAN_E2E_DIR);
constexpr std::string_view kUnavailable501 =
    "Failed to load resource: the server responded with a status of 501 (Not Implemented)";

Json run_browser(std::uint16_t port, const std::string& mode) {
  std::string cmd = "node " + (kE2eDir / "clients" / "dashboard_browser.mjs").string() + " " + std::to_string(port) +
                    " '" + kKey + "' " + mode + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 8192> buf{};
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    ::pclose(p);
  }
  auto last = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
  auto report = Json::parse(out.substr(last == std::string::npos ? 0 : last + 1), nullptr, false);
  EXPECT_TRUE(report.is_object()) << out;
  return report.is_object() ? report : Json::object();
}

class DashboardBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/chromium") || !fs::exists(kE2eDir / "node_modules" / "playwright-core"))
      GTEST_SKIP() << "chromium or playwright-core is missing (scripts/bootstrap installs both)";
    if (test::node_major_version() < 20)
      GTEST_SKIP() << "Playwright needs Node.js 20 or newer; this machine's is " << test::node_major_version();
  }
};

TEST_F(DashboardBrowser, EveryPageLoadsCleanlyAndSaysWhatThisBuildLacks) {
  test::FakeProvider provider;
  provider.push(test::FakeReply::text("Hello from the **fake model**"));
  ApiDaemon d({{"E2E_FAKE_KEY", "fake-key"}, {"KESTOVAN_DASHBOARD_AUTO_UPDATE", "0"}}, fake_model_config(provider));
  ASSERT_NE(d.port, 0) << d.daemon->log();
  auto r = run_browser(d.port, "pages");
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r["source"], "embedded");
  EXPECT_EQ(r["page_errors"], Json::array());
  EXPECT_EQ(r["failed_requests"], Json::array());

  // The only same-origin errors are routes this build answers 501, and the console lines
  // the browser writes for exactly those.
  std::set<std::string> unavailable;
  for (const auto& e : r["error_responses"]) {
    EXPECT_EQ(e["status"], 501) << e;
    unavailable.insert(e["url"].get<std::string>());
  }
  for (const auto& e : r["console_errors"]) {
    EXPECT_EQ(e["text"], kUnavailable501) << e;
    EXPECT_TRUE(unavailable.contains(e["url"].get<std::string>())) << e;
  }

  // Every page of the sidebar (the palette is an overlay, not a page).
  ASSERT_EQ(r["pages"].size(), 29u);
  std::size_t pages_lacking = 0;
  for (const auto& p : r["pages"]) {
    if (p["responses_501"].empty()) continue;
    ++pages_lacking;
    EXPECT_TRUE(p["unavailable_text"].get<bool>()) << p;
  }
  EXPECT_GT(pages_lacking, 10u);

  // Outside requests (the web fonts) were answered empty and listed; none went to the
  // analytics service, configured but not consented to.
  EXPECT_FALSE(r["outside"].empty());
  for (const auto& url : r["outside"]) {
    EXPECT_TRUE(url.get<std::string>().starts_with("https://fonts.")) << url;
    EXPECT_EQ(url.get<std::string>().find("posthog"), std::string::npos) << url;
  }

  // The ten script elements all carry the nonce of the policy the page came with.
  ASSERT_EQ(r["script_nonces"].size(), 10u);
  for (const auto& n : r["script_nonces"]) EXPECT_EQ(n, r["csp_nonce"]);
  EXPECT_TRUE(r["palette_open"].get<bool>());
  // The chat page sent a message to the daemon's agent and showed its reply as Markdown.
  EXPECT_EQ(r["chat"]["user_shown"], 1);
  EXPECT_EQ(r["chat"]["reply"], "Hello from the fake model") << r["chat"];
  EXPECT_NE(r["chat"]["html"].get<std::string>().find("<strong>fake model</strong>"), std::string::npos) << r["chat"];
  // It streamed over the agent's WebSocket.
  ASSERT_FALSE(r["websockets"].empty());
  EXPECT_TRUE(r["websockets"].back().get<std::string>().ends_with("/ws")) << r["websockets"];
}

TEST_F(DashboardBrowser, AnalyticsStartOnlyOnceTheUserConsents) {
  ApiDaemon d(std::map<std::string, std::string>{{"KESTOVAN_DASHBOARD_AUTO_UPDATE", "0"}});
  ASSERT_NE(d.port, 0) << d.daemon->log();
  auto r = run_browser(d.port, "consent");
  ASSERT_FALSE(r.empty());
  // The analytics library called its service (answered empty) once consent was given.
  ASSERT_TRUE(r["analytics_request"].is_string()) << r["outside"];
  EXPECT_TRUE(r["analytics_request"].get<std::string>().ends_with(".posthog.com")) << r["analytics_request"];
}

TEST_F(DashboardBrowser, ADevTreeBodyScriptWithoutTheNonceDoesNotRun) {
  kestovan::test::TempDir tree;
  fs::copy(KESTOVAN_DASHBOARD_STATIC_DIR, tree.path(), fs::copy_options::recursive);
  std::ofstream(tree.path() / "index_body.html", std::ios::app)
      << "<script>window.__kestovanInjected = true;</script>\n";
  ApiDaemon d(std::map<std::string, std::string>{{"KESTOVAN_DASHBOARD_AUTO_UPDATE", "0"},
                                                 {"KESTOVAN_DASHBOARD_DEV", "1"},
                                                 {"KESTOVAN_DASHBOARD_ROOT", tree.path().string()}});
  ASSERT_NE(d.port, 0) << d.daemon->log();
  auto r = run_browser(d.port, "devdisk");
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r["source"], "dev-disk");
  EXPECT_FALSE(r["injected_body_script_ran"].get<bool>());
  EXPECT_EQ(r["page_errors"], Json::array());
  // The browser refused it under the page's policy, and the page's own scripts ran.
  bool refused = false;
  for (const auto& e : r["console_errors"])
    refused = refused || e["text"].get<std::string>().find("Content Security Policy") != std::string::npos;
  EXPECT_TRUE(refused) << r["console_errors"];
  EXPECT_EQ(r["script_nonces"].size(), 11u);
}

}  // namespace
}  // namespace kestovan::e2e
