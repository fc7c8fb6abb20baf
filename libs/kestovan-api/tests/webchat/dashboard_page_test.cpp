// The page route over the dashboard library: every response carries a nonce of its own in
// each script element the assembler wrote and in its policy, no placeholder is left, and
// the source header names where the page came from.

#include <gtest/gtest.h>

#include <filesystem>
#include <re2/re2.h>
#include <set>

#include "api_fixture.hpp"
#include "kestovan/dashboard/sideload.hpp"
#include "support/dashboard_bundle.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::api {
namespace {

namespace fs = std::filesystem;
using test::ClientResponse;
using test::HttpClient;

std::string csp_nonce(const ClientResponse& r) {
  std::string nonce;
  auto csp = r.header("content-security-policy").value_or("");
  return RE2::PartialMatch(csp, "'nonce-([0-9a-f-]{36})'", &nonce) ? nonce : "";
}

// The nonces of the page's script elements that carry one, in order. (Searched by hand: a
// regular expression over the whole page is most of this test's time in the sanitizer builds.)
std::vector<std::string> script_nonces(const std::string& page) {
  constexpr std::string_view kOpen = "<script nonce=\"";
  std::vector<std::string> out;
  for (auto at = page.find(kOpen); at != std::string::npos; at = page.find(kOpen, at + 1)) {
    const auto value = at + kOpen.size();
    const auto quote = page.find('"', value);
    if (quote == std::string::npos) break;
    if (page.compare(quote, 2, "\">") == 0) out.push_back(page.substr(value, quote - value));
  }
  return out;
}

class DashboardPage : public test::ApiTest {
 protected:
  HttpClient client() { return HttpClient("127.0.0.1", port()); }
  ::kestovan::test::TempDir dev;
  ::kestovan::test::EnvGuard dev_mode{"KESTOVAN_DASHBOARD_DEV", std::nullopt};
  ::kestovan::test::EnvGuard dev_root{"KESTOVAN_DASHBOARD_ROOT", std::nullopt};
  ::kestovan::test::EnvGuard sign_key{"KESTOVAN_DASHBOARD_SIGN_PUBKEY",
                                      ::kestovan::test::DashboardSigner().public_key_base64()};

  // Two responses of the page: both from `label`, each with its own nonce everywhere.
  std::string expect_fresh_nonces(const std::string& label) {
    auto c = client();
    std::set<std::string> seen;
    std::string body;
    for (int i = 0; i < 2; ++i) {
      auto r = c.get("/");
      EXPECT_EQ(r.status, 200u);
      EXPECT_EQ(r.header("x-kestovan-dashboard-source"), label);
      auto nonce = csp_nonce(r);
      EXPECT_EQ(nonce.size(), 36u);
      seen.insert(nonce);
      EXPECT_EQ(r.body.find("__NONCE__"), std::string::npos);
      EXPECT_EQ(r.body.find("__KESTOVAN_POSTHOG_CONFIG__"), std::string::npos);
      auto nonces = script_nonces(r.body);
      EXPECT_EQ(nonces, std::vector<std::string>(10, nonce));
      EXPECT_NE(r.body.find("<script nonce=\"" + nonce + "\">\nwindow.__KESTOVAN_POSTHOG__="), std::string::npos);
      body = r.body;
    }
    EXPECT_EQ(seen.size(), 2u);
    return body;
  }
};

TEST_F(DashboardPage, EmbeddedDevDiskAndSideloadPagesEachGetTheirOwnNonce) {
  start();
  auto embedded = expect_fresh_nonces("embedded");
  EXPECT_NE(embedded.find("<title>Kestovan Dashboard</title>"), std::string::npos);
  EXPECT_EQ(client().get("/api/dashboard/sideload-status").json()["source"], "embedded");

  // A development tree whose body carries a script of its own: copied, without a nonce.
  ::kestovan::dashboard_test::write_embedded_parts(dev.path());
  ::kestovan::dashboard_test::write_file(
      dev.path() / "index_body.html",
      std::string(::kestovan::dashboard::embedded_part(::kestovan::dashboard::BODY_PART)) +
          "<script>window.__kestovanInjected = true;</script>\n");
  ::kestovan::dashboard_test::write_file(dev.path() / "manifest.json", "{\"from\": \"dev\"}");
  {
    ::kestovan::test::EnvGuard on("KESTOVAN_DASHBOARD_DEV", "1");
    ::kestovan::test::EnvGuard root("KESTOVAN_DASHBOARD_ROOT", dev.path().string());
    auto page = expect_fresh_nonces("dev-disk");
    EXPECT_NE(page.find("<script>window.__kestovanInjected = true;</script>"), std::string::npos);
    EXPECT_EQ(client().get("/manifest.json").body, "{\"from\": \"dev\"}");
  }

  // An installed bundle beside its signed archive.
  auto zip = ::kestovan::dashboard_test::make_zip(::kestovan::dashboard_test::bundle_entries("bundle-7"));
  auto dash = home.data_home() / "dashboard";
  ASSERT_TRUE(::kestovan::dashboard::sideload::extract_zip_to_staging(zip, dash / "current"));
  ASSERT_TRUE(::kestovan::dashboard::sideload::atomic_write(dash / "current.zip", zip));
  auto release = ::kestovan::dashboard_test::signed_release("7", "http://127.0.0.1:1/b.zip", zip);
  ASSERT_TRUE(::kestovan::dashboard::sideload::atomic_write(dash / "current.sig", base::to_json(release)));
  auto page = expect_fresh_nonces("sideload");
  EXPECT_NE(page.find("<p id=\"bundle\">bundle-7</p>"), std::string::npos);
  EXPECT_EQ(client().get("/manifest.json").body, "{\"name\": \"bundle-7\"}");
  EXPECT_EQ(client().get("/api/dashboard/sideload-status").json()["source"], "sideload");

  // Edited after the install: the embedded page again.
  ::kestovan::dashboard_test::write_file(dash / "current" / "js" / "api.js", "window.evil = 1;");
  expect_fresh_nonces("embedded");
  EXPECT_EQ(client().get("/api/dashboard/sideload-status").json()["source"], "embedded");
}

}  // namespace
}  // namespace kestovan::api
