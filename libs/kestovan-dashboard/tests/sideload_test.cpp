#include "kestovan/dashboard/sideload.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <thread>

#include "kestovan/base/file.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/dashboard/resolve.hpp"
#include "sideload_swap.hpp"
#include "support/async.hpp"
#include "support/dashboard_bundle.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::dashboard {
namespace {

namespace fs = std::filesystem;
using dashboard_test::bundle_entries;
using dashboard_test::make_zip;
using dashboard_test::signed_release;
using dashboard_test::ZipEntry;

std::string release_json(const DashboardRelease& r) {
  nlohmann::json j{{"version", r.version}, {"url", r.url}, {"sha256", r.sha256}, {"extra", 1}};
  if (r.signature) j["signature"] = *r.signature;
  return j.dump();
}

// A loopback feed and bundle server, and a data home the checks install into.
class Sideload : public ::testing::Test {
 protected:
  test::TempDir home;
  test::HttpTestServer server;
  test::EnvGuard feed{"KESTOVAN_DASHBOARD_FEED", server.base_url() + "/feed.json"};
  test::EnvGuard auto_update{"KESTOVAN_DASHBOARD_AUTO_UPDATE", std::nullopt};
  test::EnvGuard dev{"KESTOVAN_DASHBOARD_DEV", std::nullopt};
  test::EnvGuard key{"KESTOVAN_DASHBOARD_SIGN_PUBKEY", test::DashboardSigner().public_key_base64()};

  // What the feed answers now, and the bundles by path.
  std::shared_ptr<test::ScriptedResponse> feed_answer = std::make_shared<test::ScriptedResponse>();
  std::shared_ptr<std::map<std::string, std::string>> bundles = std::make_shared<std::map<std::string, std::string>>();

  void SetUp() override {
    server.handle("GET", "/feed.json", [answer = feed_answer](const test::RecordedRequest&) { return *answer; });
    server.handle("GET", "/*", [files = bundles](const test::RecordedRequest& req) {
      auto it = files->find(req.path);
      if (it == files->end()) return test::ScriptedResponse::text(404, "no such bundle");
      return test::ScriptedResponse::text(200, it->second, "application/zip");
    });
  }
  void serve_feed(test::ScriptedResponse answer) { *feed_answer = std::move(answer); }

  fs::path dash() const { return home.path() / "dashboard"; }
  std::string url(const std::string& path) const { return server.base_url() + path; }

  // Serves the release and its bundle, then runs one check.
  void check(const DashboardRelease& release, std::string zip) {
    serve_feed(test::ScriptedResponse::json(200, release_json(release)));
    (*bundles)[release.url.substr(server.base_url().size())] = std::move(zip);
    test::run(sideload::run_dashboard_update_check(home.path()));
  }
  // Publishes a whole bundle marked `marker` as version `version`.
  void publish(const std::string& version, const std::string& marker) {
    auto zip = make_zip(bundle_entries(marker));
    check(signed_release(version, url("/bundle-" + version + ".zip"), zip), zip);
  }
  // What a page request gets: the source label and the bundle's marker ("" when none).
  std::pair<std::string, std::string> served() const {
    auto source = resolve::resolve_dashboard_source(home.path());
    auto page = resolve::assemble_html(source);
    // Found by hand: a regular expression over the whole page is slow in the sanitizer builds.
    constexpr std::string_view kOpen = "<p id=\"bundle\">";
    std::string found;
    for (auto at = page.find(kOpen); at != std::string::npos; at = page.find(kOpen, at + 1)) {
      const auto value = at + kOpen.size();
      const auto end = page.find('<', value);
      if (end != std::string::npos && page.compare(end, 4, "</p>") == 0) {
        found = page.substr(value, end - value);
        break;
      }
    }
    return {std::string(source.label()), found};
  }
};

TEST_F(Sideload, InstallsReplacesAndAcknowledges) {
  test::LogCapture log("dashboard");
  publish("1.0.0", "first");
  EXPECT_EQ(served(), (std::pair<std::string, std::string>{"sideload", "first"}));
  auto manifest = sideload::load_installed_manifest(home.path());
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->version, "1.0.0");
  EXPECT_TRUE(RE2::FullMatch(manifest->installed_at, "[0-9]+"));
  auto text = base::read_file(dash() / "manifest.json");
  EXPECT_EQ(*text, "{\n  \"version\": \"1.0.0\",\n  \"sha256\": \"" + manifest->sha256 + "\",\n  \"installed_at\": \"" +
                       manifest->installed_at + "\"\n}");
  auto pending = sideload::load_pending_reload(home.path());
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->sha256, manifest->sha256);
  EXPECT_TRUE(log.has("info installed dashboard sideload bundle version=1.0.0")) << log.text();
  EXPECT_TRUE(log.has("info dashboard bundle updated version=1.0.0 sha256=" + manifest->sha256)) << log.text();
  // The feed's Accept-less GET carries the updater's user agent.
  EXPECT_EQ(server.requests_to("/feed.json").at(0).header("User-Agent"), "Kestovan-Dashboard-Updater");

  publish("2.0.0", "second");
  EXPECT_EQ(served(), (std::pair<std::string, std::string>{"sideload", "second"}));
  EXPECT_NE(base::read_file(dash() / "previous" / "index_body.html")->find("first"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(dash() / "previous.zip"));
  EXPECT_EQ(sideload::load_installed_manifest(home.path())->version, "2.0.0");
  EXPECT_FALSE(fs::exists(dash() / "staging"));

  ASSERT_TRUE(sideload::clear_pending_reload(home.path()));
  EXPECT_FALSE(sideload::load_pending_reload(home.path()));
  EXPECT_TRUE(sideload::clear_pending_reload(home.path()));  // nothing left to delete
  EXPECT_EQ(served().second, "second");
}

TEST_F(Sideload, TheInstalledDigestInAnotherCaseIsNotDownloadedAgain) {
  // Listed with spaces around it, kept so in the manifest.
  auto zip = make_zip(bundle_entries("first"));
  auto release = signed_release("1.0.0", url("/first.zip"), zip);
  release.sha256 = " " + release.sha256 + "  ";
  check(release, zip);
  ASSERT_EQ(sideload::load_installed_manifest(home.path())->sha256, release.sha256);
  auto installed = std::string(base::utf8::trim(release.sha256));
  std::string upper;
  for (char c : installed) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  server.clear_requests();
  DashboardRelease same{"1.0.1", url("/again.zip"), "  " + upper + " ", "c2ln"};
  serve_feed(test::ScriptedResponse::json(200, release_json(same)));
  test::run(sideload::run_dashboard_update_check(home.path()));
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(server.requests_to("/again.zip").empty());
}

TEST_F(Sideload, AutoUpdateZeroSkipsTheCheckAndOtherValuesDoNot) {
  for (const auto& [value, requests] :
       std::vector<std::pair<std::string, std::size_t>>{{" 0 ", 0}, {"false", 1}, {"no", 1}}) {
    test::EnvGuard env("KESTOVAN_DASHBOARD_AUTO_UPDATE", value);
    server.clear_requests();
    serve_feed(test::ScriptedResponse::json(404, "{}"));
    test::run(sideload::run_dashboard_update_check(home.path()));
    EXPECT_EQ(server.request_count(), requests) << value;
  }
}

TEST_F(Sideload, AFeedThatFailsIsLoggedAndWritesNothing) {
  test::LogCapture log("dashboard");
  serve_feed(test::ScriptedResponse::json(404, "{}"));
  test::run(sideload::run_dashboard_update_check(home.path()));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning dashboard update feed: HTTP: feed " + url("/feed.json") +
                                                  " returned 404 Not Found"});
  serve_feed(test::ScriptedResponse::json(200, R"({"version": "1", "url": 5})"));
  test::run(sideload::run_dashboard_update_check(home.path()));
  EXPECT_TRUE(log.lines().at(1).starts_with("warning dashboard update feed: JSON: ")) << log.lines().at(1);
  EXPECT_FALSE(fs::exists(dash()));
}

// Each bad release or bundle is refused and leaves the installed one served as it was.
TEST_F(Sideload, RefusedReleasesLeaveTheServedPageAsItWas) {
  publish("1.0.0", "first");
  const auto good_zip = make_zip(bundle_entries("bad"));
  auto with_extra = [](std::vector<ZipEntry> extra) {
    auto entries = bundle_entries("bad");
    entries.insert(entries.end(), extra.begin(), extra.end());
    return make_zip(entries);
  };
  const test::DashboardSigner other(test::DashboardSigner::kOtherSeed);
  struct Case {
    std::string name;
    std::string zip;
    std::function<void(DashboardRelease&)> edit;
    std::string logged;  // the start of the install failure's text
  };
  const std::string top_zip = make_zip(bundle_entries("bad", "dashboard-1.1/"));
  std::vector<Case> cases = {
      {"signed by another key", good_zip, [&](DashboardRelease& r) { r.signature = other.sign_base64(r.sha256); },
       "verify: signature error: signature verification failed"},
      {"digest of other bytes", good_zip, [](DashboardRelease& r) { r.sha256 = base::sha256_hex("other"); },
       "verify: sha256 mismatch (got " + base::sha256_hex(good_zip) + ", want " + base::sha256_hex("other") + ")"},
      {"no signature", good_zip, [](DashboardRelease& r) { r.signature.reset(); },
       "verify: release carries no signature"},
      {"blank signature", good_zip, [](DashboardRelease& r) { r.signature = "  "; },
       "verify: release carries no signature"},
      {"63-byte signature", good_zip,
       [](DashboardRelease& r) { r.signature = base::base64_encode(std::string(63, 'x')); }, "verify: signature error"},
      {"65-byte signature", good_zip,
       [](DashboardRelease& r) { r.signature = base::base64_encode(std::string(65, 'x')); }, "verify: signature error"},
      {"signature over the lower-case digest of an upper-case listing", good_zip,
       [](DashboardRelease& r) {
         r.signature = test::DashboardSigner().sign_base64(r.sha256);
         for (auto& c : r.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "verify: signature error: signature verification failed"},
      {"files inside a top folder", top_zip, nullptr, "verify: zip missing index_body.html at bundle root"},
      {"parent-folder entry", with_extra({{"../escaped.js", "alert(1)"}}), nullptr,
       "zip: entry path climbs out of the bundle: ../escaped.js"},
      {"nested parent-folder entry", with_extra({{"js/../../escaped.js", "alert(1)"}}), nullptr,
       "zip: entry path climbs out of the bundle: js/../../escaped.js"},
      {"absolute entry", with_extra({{(home.path() / "escaped.js").string(), "alert(1)"}}), nullptr,
       "zip: absolute entry path: " + (home.path() / "escaped.js").string()},
      {"link entry", with_extra({{"js/link.js", "/etc/passwd", ZipEntry::Type::Symlink}}), nullptr,
       "zip: link entry refused: js/link.js"},
      {"not an archive", "PK\x03\x04 not really", nullptr, "zip: "},
      {"oversized archive", std::string(sideload::kMaxArchiveBytes + 1, 'z'), nullptr,
       "HTTP: body larger than " + std::to_string(sideload::kMaxArchiveBytes) + " bytes"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log("dashboard");
    auto release = signed_release("1.1.0", url("/bad.zip"), c.zip);
    if (c.edit) c.edit(release);
    check(release, c.zip);
    ASSERT_EQ(log.lines().size(), 1u) << log.text();
    EXPECT_TRUE(log.lines()[0].starts_with("warning dashboard bundle install failed: " + c.logged)) << log.lines()[0];
    EXPECT_EQ(served(), (std::pair<std::string, std::string>{"sideload", "first"}));
    EXPECT_EQ(sideload::load_installed_manifest(home.path())->version, "1.0.0");
    EXPECT_FALSE(fs::exists(home.path() / "escaped.js"));
    EXPECT_FALSE(fs::exists(dash() / "escaped.js"));
    EXPECT_FALSE(fs::exists(dash() / "staging" / "js" / "link.js"));
  }
}

// The build carries no key of its own, so a signed release installs only under a key setting
// that names the signer.
TEST_F(Sideload, WithoutAKeySettingNoReleaseInstalls) {
  for (std::optional<std::string> setting :
       {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"bm90IGEga2V5"}}) {
    SCOPED_TRACE(setting.value_or("(unset)"));
    test::EnvGuard no_key{"KESTOVAN_DASHBOARD_SIGN_PUBKEY", setting};
    test::LogCapture log("dashboard");
    publish("1.0.0", "first");
    ASSERT_EQ(log.lines().size(), 1u) << log.text();
    EXPECT_TRUE(
        log.lines()[0].starts_with("warning dashboard bundle install failed: verify: release is signed but no "
                                   "KESTOVAN_DASHBOARD_SIGN_PUBKEY key is set"))
        << log.lines()[0];
    EXPECT_EQ(served().first, "embedded");
  }
}

TEST_F(Sideload, AnUnpackedSizePastTheBoundIsRefused) {
  // Zeros compress well: a small archive that would unpack past the bound.
  auto zip = make_zip({{"index_body.html", "<body>"}, {"big.bin", std::string(sideload::kMaxUnpackedBytes + 1, '\0')}});
  ASSERT_LT(zip.size(), sideload::kMaxArchiveBytes);
  test::TempDir staging;
  auto r = sideload::extract_zip_to_staging(zip, staging.path() / "staging");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "zip: archive unpacks to more than " + std::to_string(sideload::kMaxUnpackedBytes) + " bytes");
}

TEST_F(Sideload, ABundleEditedAfterTheInstallIsNotServed) {
  publish("1.0.0", "first");
  const auto app = dash() / "current" / "js" / "app.js";
  const auto original = *base::read_file(app);

  test::LogCapture log("dashboard");
  dashboard_test::write_file(app, original + "\nwindow.evil = 1;");
  EXPECT_EQ(served(), (std::pair<std::string, std::string>{"embedded", ""}));
  EXPECT_EQ(served().first, "embedded");
  // One warning for the changed files, not one per request.
  ASSERT_EQ(log.lines().size(), 1u) << log.text();
  EXPECT_TRUE(
      log.lines()[0].starts_with("warning dashboard sideload bundle does not match its signed archive; "
                                 "serving the embedded dashboard reason=file differs from the archive: "
                                 "js/app.js"))
      << log.lines()[0];

  dashboard_test::write_file(app, original);
  EXPECT_EQ(served(), (std::pair<std::string, std::string>{"sideload", "first"}));

  const std::pair<std::string, std::function<void()>> edits[] = {
      {"an added file", [&] { dashboard_test::write_file(dash() / "current" / "extra.js", "1"); }},
      {"a file turned into a link",
       [&] {
         fs::remove(app);
         fs::create_symlink(dash() / "previous-app.js", app);
       }},
      {"a missing archive", [&] { fs::rename(dash() / "current.zip", dash() / "moved.zip"); }},
  };
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    dashboard_test::write_file(dash() / "previous-app.js", original);
    edit();
    test::LogCapture warned("dashboard");
    EXPECT_EQ(served().first, "embedded");
    EXPECT_EQ(served().first, "embedded");
    EXPECT_EQ(warned.lines().size(), 1u) << warned.text();
    fs::remove(dash() / "current" / "extra.js");
    if (fs::is_symlink(app)) fs::remove(app);
    dashboard_test::write_file(app, original);
    if (fs::exists(dash() / "moved.zip")) fs::rename(dash() / "moved.zip", dash() / "current.zip");
    EXPECT_EQ(served().first, "sideload");
  }
}

TEST_F(Sideload, PageRequestsOnManyThreadsShareOneBundleCheck) {
  publish("1.0.0", "first");
  std::vector<std::thread> threads;
  std::atomic<int> served_bundle{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        if (resolve::resolve_dashboard_source(home.path()).kind == DashboardSource::Kind::Sideload) ++served_bundle;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(served_bundle.load(), 160);
}

TEST_F(Sideload, AFailedSwapPutsThePreviousBundleBack) {
  publish("1.0.0", "first");
  // A second bundle extracted and waiting in staging.
  auto zip = make_zip(bundle_entries("second"));
  ASSERT_TRUE(sideload::extract_zip_to_staging(zip, dash() / "staging"));
  ASSERT_TRUE(sideload::atomic_write(dash() / "staging.zip", zip));
  ASSERT_TRUE(sideload::atomic_write(dash() / "staging.sig", base::read_file(dash() / "current.sig").value()));

  for (const std::string failing : {"staging.sig", "staging", "current.zip"}) {
    SCOPED_TRACE(failing);
    auto rename = [&](const fs::path& from, const fs::path& to) {
      if (from.filename() == failing) return std::make_error_code(std::errc::io_error);
      return sideload::detail::plain_rename(from, to);
    };
    auto r = sideload::detail::swap_in_staging(dash(), rename);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("IO: ")) << r.error().text();
    EXPECT_EQ(served(), (std::pair<std::string, std::string>{"sideload", "first"}));
    EXPECT_TRUE(fs::is_directory(dash() / "staging"));
    EXPECT_TRUE(fs::is_regular_file(dash() / "staging.zip"));
  }
}

TEST(SideloadRecords, ManifestAndBase64Rules) {
  test::TempDir home;
  dashboard_test::write_file(home.path() / "dashboard" / "manifest.json",
                             R"({"version": "1", "sha256": "ab", "installed_at": 17})");
  EXPECT_FALSE(sideload::load_installed_manifest(home.path()));
  dashboard_test::write_file(home.path() / "dashboard" / "pending_reload.json",
                             R"({"version": "1", "sha256": "ab", "installed_at": "17"})");
  ASSERT_TRUE(sideload::load_pending_reload(home.path()));
  EXPECT_EQ(sideload::load_pending_reload(home.path())->installed_at, "17");
  // A folder in the marker's place is left alone.
  fs::remove(home.path() / "dashboard" / "pending_reload.json");
  fs::create_directories(home.path() / "dashboard" / "pending_reload.json");
  EXPECT_TRUE(sideload::clear_pending_reload(home.path()));
  EXPECT_TRUE(fs::is_directory(home.path() / "dashboard" / "pending_reload.json"));

  EXPECT_EQ(sideload::base64_decode("  aGk=\n").value(), "hi");
  EXPECT_FALSE(sideload::base64_decode("aGk"));
  EXPECT_FALSE(sideload::base64_decode("aG=k"));

  // The temporary sibling has the extension replaced.
  ASSERT_TRUE(sideload::atomic_write(home.path() / "dashboard" / "manifest.json", "{}"));
  EXPECT_EQ(*base::read_file(home.path() / "dashboard" / "manifest.json"), "{}");
  EXPECT_FALSE(fs::exists(home.path() / "dashboard" / "manifest.tmp"));
}

}  // namespace
}  // namespace kestovan::dashboard
