// Support bundles, copies out of the data home, the support mail and the link allowlist.

#include "kestovan/desktop/support.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "desktop_fixture.hpp"
#include "kestovan/base/file.hpp"
#include "support/http_server.hpp"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p, const std::string& text = "data") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(DiagnosticsName, OnlyTheBundleNameFormPasses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"kestovan-diagnostics-20261228-235959.zip", true},
      {"kestovan-diagnostics-99999999-000000.zip", true},
      {"kestovan-diagnostics-2026122-235959.zip", false},
      {"kestovan-diagnostics-20261228-235959-1.zip", false},
      {"kestovan-diagnostics-2026122a-235959.zip", false},
      {"kestovan-diagnostics-20261228-235959.ZIP", false},
      {"kestovan-diagnostics-20261228/235959.zip", false},
      {"kestovan-diagnostics-.zip", false},
      {"other-20261228-235959.zip", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(diagnostics_zip_filename_ok(name), ok) << name;
}

struct CopyFixture : ::testing::Test {
  kestovan::test::TempDir dir;
  fs::path home = dir / "home";
  fs::path downloads = dir / "Downloads";
  void SetUp() override {
    fs::create_directories(home / "support");
    fs::create_directories(downloads);
  }
};

TEST_F(CopyFixture, HomeFileCopiesRefuseEscapesFoldersAndSecrets) {
  touch(home / "logs" / "daemon.log");
  touch(home / "secrets.env", "OPENAI_API_KEY=sk");
  touch(home / ".env", "X=1");
  touch(home / "vault.enc");
  touch(home / "config.toml");
  touch(home / "data" / "duskwell.db");
  touch(home / "data" / "duskwell.db-wal");
  touch(dir / "outside.txt");
  fs::create_symlink(dir / "outside.txt", home / "logs" / "link.txt");
  fs::create_symlink(home / "secrets.env", home / "logs" / "innocent.txt");
  struct Case {
    std::string rel, error;
  };
  const std::vector<Case> cases = {
      {"   ", "Invalid path"},
      {"/", "Invalid path"},
      {"logs/../secrets.env", "Invalid path"},
      {"logs/a..b", "Invalid path"},
      {"logs", "Not a file"},
      {"logs/missing.log", "Invalid path: No such file or directory"},
      {"logs/link.txt", "Path must be under the Kestovan home directory"},
      {"secrets.env", "This file holds secrets and is not copied"},
      {".env", "This file holds secrets and is not copied"},
      {"vault.enc", "This file holds secrets and is not copied"},
      {"config.toml", "This file holds secrets and is not copied"},
      {"data/duskwell.db", "This file holds secrets and is not copied"},
      {"data/duskwell.db-wal", "This file holds secrets and is not copied"},
      {"logs/innocent.txt", "This file holds secrets and is not copied"},
  };
  for (const auto& c : cases) {
    auto r = copy_home_file_to_downloads(home, downloads, c.rel);
    ASSERT_FALSE(r) << c.rel;
    EXPECT_EQ(r.error(), c.error) << c.rel;
  }
  EXPECT_TRUE(fs::is_empty(downloads));

  auto first = copy_home_file_to_downloads(home, downloads, "/logs/daemon.log");
  ASSERT_TRUE(first) << first.error();
  auto second = copy_home_file_to_downloads(home, downloads, "logs/daemon.log");
  ASSERT_TRUE(second);
  EXPECT_EQ(fs::path((*second)["downloads_path"].get<std::string>()).filename(), "daemon (2).log");
  EXPECT_TRUE(fs::exists(downloads / "daemon.log"));
  EXPECT_EQ(copy_home_file_to_downloads(home, std::nullopt, "logs/daemon.log").error(),
            "Could not locate Downloads folder");
}

TEST_F(CopyFixture, BundleCopiesComeOnlyFromTheSupportFolder) {
  const std::string name = "kestovan-diagnostics-20261228-101010.zip";
  touch(home / "support" / name, "zip");
  touch(dir / "elsewhere" / "kestovan-diagnostics-20261228-999999.zip");
  touch(dir / "elsewhere" / name, "not this one");
  fs::create_symlink(dir / "elsewhere" / "kestovan-diagnostics-20261228-999999.zip", home / "support" / "link.zip");

  auto byname = copy_diagnostics_to_downloads(home, downloads, (dir / "elsewhere" / name).string());
  ASSERT_TRUE(byname) << byname.error();
  EXPECT_EQ((*byname)["bundle_path"], (home / "support" / name).string());
  EXPECT_EQ(*base::read_file(downloads / name), "zip");

  EXPECT_EQ(copy_diagnostics_to_downloads(home, downloads,
                                          (dir / "elsewhere" / "kestovan-diagnostics-20261228-999999.zip").string())
                .error(),
            "Path must be under the Kestovan support directory");
  EXPECT_EQ(copy_diagnostics_to_downloads(home, downloads, (home / "support" / "link.zip").string()).error(),
            "Path must be under the Kestovan support directory");
  EXPECT_EQ(copy_diagnostics_to_downloads(home, downloads, " ").error(), "bundlePath is required");
  EXPECT_TRUE(
      copy_diagnostics_to_downloads(home, downloads, "/nope/x.zip").error().starts_with("Invalid bundle path: "));
}

TEST(SupportMail, LinkEncodingAndTheMailClientFallback) {
  ShellSettings s;
  const std::string link = support_mailto(s);
  EXPECT_TRUE(
      link.starts_with("mailto:" + s.support_email + "?subject=Kestovan%20Support%20%E2%80%94%20Bug%20Report&body="));
  EXPECT_NE(link.find("%0A%0AThanks%21"), std::string::npos);
  EXPECT_NE(link.find("%E2%86%92"), std::string::npos);

  kestovan::test::TempDir dir;
  test::HeadlessDesktop d(dir.path());
  d.manage();
  const fs::path bundle = d.shell().home() / "support" / "kestovan-diagnostics-20261228-101010.zip";
  touch(bundle);
  auto none = compose_support_email(d.shell(), std::nullopt);
  EXPECT_EQ(*none, (nlohmann::json{{"mode", "mailto"}}));
  auto bad = compose_support_email(d.shell(), std::string("/etc/passwd"));
  EXPECT_EQ(*bad, (nlohmann::json{{"mode", "mailto"}}));
  auto with = compose_support_email(d.shell(), bundle.string());
  EXPECT_EQ(*with, (nlohmann::json{{"mode", "mail_client"}}));
  kestovan::test::EnvGuard no_client("KESTOVAN_HEADLESS_NO_MAIL_CLIENT", "1");
  auto fallback = compose_support_email(d.shell(), bundle.string());
  EXPECT_EQ(*fallback, (nlohmann::json{{"attach_failed", true}, {"mode", "mailto"}}));
}

TEST(SupportBundle, ApiFailuresCarryStatusAndBody) {
  kestovan::test::HttpTestServer api;
  api.enqueue("POST", "/api/support/diagnostics", kestovan::test::ScriptedResponse::text(500, "disk full"));
  api.enqueue("POST", "/api/support/diagnostics",
              kestovan::test::ScriptedResponse::json(200, R"({"bundle_path":"/x/kestovan-diagnostics-1.zip"})"));
  EXPECT_EQ(post_support_bundle(api.port()).error(), "Diagnostics failed (500 Internal Server Error): disk full");
  EXPECT_EQ((*post_support_bundle(api.port()))["bundle_path"], "/x/kestovan-diagnostics-1.zip");
}

TEST(ExternalLinks, Allowlist) {
  ShellSettings s;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"mailto:a@b.c", true},
      {"mailto:", false},
      {"mailto:nobody", false},
      {s.site, true},
      {s.site + "/", true},
      {s.site + "/terms", true},
      {s.site + ".evil.com", false},
      {s.releases_page, true},
      {s.releases_page + "/tag/v1", true},
      {s.releases_page + "x", false},
      {s.plix_repo + "-anything", true},
      {s.x_profile, true},
      {"https://t.me/plixportal", true},
      {"https://pypi.org/project/plix/", true},
      {"http://pypi.org/project/plix/", false},
      {"https://www.python.org/downloads/", true},
      {"https://python.org/", true},
      {"HTTPS://pypi.org/", false},
      {"https://evil.example/", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(external_url_allowed(s, url), ok) << url;
}

}  // namespace
}  // namespace kestovan::desktop
