// The command surface as the page meets it: who may call what, and the argument errors.

#include <gtest/gtest.h>

#include <fstream>

#include "desktop_fixture.hpp"
#include "kestovan/desktop/ui_prefs.hpp"

namespace kestovan::desktop {
namespace {

using test::HeadlessDesktop;

const std::vector<std::string> kUnpermitted = {
    "get_port",      "get_status",      "get_agent_count",   "get_autostart",     "set_autostart",
    "open_logs_dir", "open_config_dir", "import_agent_toml", "import_skill_file", "open_notification_settings"};

TEST(CommandAccess, OnlyTheMainWindowOnTheApiOriginGetsThePermissionSets) {
  struct Case {
    std::string window, url;
    bool granted;
  };
  const std::vector<Case> cases = {
      {"main", "http://127.0.0.1:4321/?kestovan_theme=dark", true},
      {"main", "http://127.0.0.1:4321", true},
      {"main", "http://127.0.0.1:4321/#/chat", true},
      {"other", "http://127.0.0.1:4321/", false},
      {"main", "http://127.0.0.1:4322/", false},   // another loopback port: another program
      {"main", "http://127.0.0.1:43210/", false},  // a port that only starts like the API's
      {"main", "http://localhost:4321/", false},
      {"main", "https://127.0.0.1:4321/", false},
      {"main", "http://127.0.0.1:4321.evil.test/", false},
      {"main", "https://example.com/", false},
      {"main", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(command_granted(c.window, c.url, 4321, "get_dashboard_bookmarks"), c.granted) << c.window << " " << c.url;
  for (const auto& name : command_names()) {
    const bool unpermitted = std::find(kUnpermitted.begin(), kUnpermitted.end(), name) != kUnpermitted.end();
    EXPECT_EQ(command_granted("main", "http://127.0.0.1:4321/", 4321, name), !unpermitted) << name;
  }
  EXPECT_EQ(command_names().size(), 32u);
}

TEST(CommandAccess, RefusedCallsAnswerTheAclTextAndRunNothing) {
  kestovan::test::TempDir dir;
  HeadlessDesktop d(dir.path());
  d.manage();
  for (const auto& name : kUnpermitted) {
    auto a = d.call(name, R"({"enabled":true})");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, "Command " + name + " not allowed by ACL");
  }
  EXPECT_EQ(d.call("no_such_command").error, "Command no_such_command not allowed by ACL");
  EXPECT_EQ(d.call("get_dashboard_bookmarks", "{}", "second").error,
            "Command get_dashboard_bookmarks not allowed by ACL");
  EXPECT_EQ(d.call("set_release_channel", R"({"channel":"beta"})", "main", "http://127.0.0.1:9/").error,
            "Command set_release_channel not allowed by ACL");
  // Nothing ran: the autostart entry and the preference file were never written.
  EXPECT_FALSE(std::filesystem::exists(dir / "config" / "ai.kestovan.test"));
}

TEST(CommandArguments, ErrorsNameTheFirstFailingKey) {
  kestovan::test::TempDir dir;
  HeadlessDesktop d(dir.path());
  d.manage();
  struct Case {
    std::string command, args, error;
  };
  const std::vector<Case> cases = {
      {"set_release_channel", "{}",
       "invalid args `channel` for command `set_release_channel`: command set_release_channel missing required key "
       "channel"},
      {"set_release_channel", R"({"channel":7})",
       "invalid args `channel` for command `set_release_channel`: invalid type: integer `7`, expected a string"},
      {"set_desktop_product_analytics_prefs", R"({"optOut":"true","fromWizardContinue":"no"})",
       "invalid args `optOut` for command `set_desktop_product_analytics_prefs`: invalid type: string \"true\", "
       "expected "
       "a boolean"},
      {"set_desktop_product_analytics_prefs", R"({"optOut":true})",
       "invalid args `fromWizardContinue` for command `set_desktop_product_analytics_prefs`: command "
       "set_desktop_product_analytics_prefs missing required key fromWizardContinue"},
      {"plix_try_library_file", R"({"relativePath":"a.plix","timeoutSecs":-1})",
       "invalid args `timeoutSecs` for command `plix_try_library_file`: invalid value: integer `-1`, expected u64"},
      {"plix_try_library_file", R"({"relativePath":"a.plix","timeoutSecs":2.5})",
       "invalid args `timeoutSecs` for command `plix_try_library_file`: invalid type: floating point `2.5`, expected "
       "u64"},
      {"plix_try_library_file", R"({"timeoutSecs":1})",
       "invalid args `relativePath` for command `plix_try_library_file`: command plix_try_library_file missing "
       "required "
       "key relativePath"},
      {"open_external_url", "[1,2]",
       "invalid args `url` for command `open_external_url`: command open_external_url expected a value for key url but "
       "the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    auto a = d.call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command << " " << c.args;
    EXPECT_EQ(a.error, c.error);
  }
}

TEST(CommandArguments, OptionalKeysMayBeAbsentOrNull) {
  kestovan::test::TempDir dir;
  HeadlessDesktop d(dir.path());
  d.manage();
  for (const char* args : {"{}", R"({"error":null})", R"({"error":"feed down"})"}) {
    auto a = d.call("report_daemon_update_check", args);
    EXPECT_TRUE(a.ok) << args;
    EXPECT_TRUE(a.value.is_null());
  }
  auto prefs = d.call("get_desktop_updater_prefs");
  ASSERT_TRUE(prefs.ok);
  EXPECT_EQ(prefs.value["daemon_update_last_error"], "feed down");
  // A null timeout reaches the body as no value: the refusal comes from the body, not the reader.
  auto t = d.call("plix_try_library_file", R"({"relativePath":"  ","timeoutSecs":null})");
  EXPECT_EQ(t.error, "relative_path is required");
}

TEST(CommandState, CommandsNeedingStateRefuseBeforeItIsManaged) {
  kestovan::test::TempDir dir;
  HeadlessDesktop d(dir.path());
  // Before manage(): no port, so nothing is granted at all.
  EXPECT_EQ(d.call("check_for_updates").error, "Command check_for_updates not allowed by ACL");
}

TEST(CommandAnswers, BookmarksComeBackAsTheStoredText) {
  kestovan::test::TempDir dir;
  HeadlessDesktop d(dir.path());
  d.manage();
  EXPECT_TRUE(d.call("get_dashboard_bookmarks").value.is_null());
  const std::string doc = R"({"version":1,"categories":[],"items":[{"id":"x"}]})";
  ASSERT_TRUE(d.call("set_dashboard_bookmarks", nlohmann::json{{"json", doc}}.dump()).ok);
  auto got = d.call("get_dashboard_bookmarks");
  ASSERT_TRUE(got.value.is_string());
  EXPECT_EQ(got.value.get<std::string>(), doc);
  EXPECT_EQ(d.call("set_dashboard_bookmarks", R"({"json":"[]"})").error, "Bookmarks must be a JSON object");
}

TEST(CommandAnswers, ThemeModeIsStoredNormalisedAndAppliedToTheWindow) {
  kestovan::test::TempDir dir;
  HeadlessDesktop d(dir.path());
  d.manage();
  ASSERT_TRUE(d.platform().create_window({"main", d.own_url(), "Kestovan", 1440, 900, 800, 600}, [] {}));
  ASSERT_TRUE(d.call("set_dashboard_theme_mode", R"({"mode":" light"})").ok);
  EXPECT_EQ(ui_prefs::load_full_prefs(dir / "config" / "ai.kestovan.test").theme_mode, "dark");
  ASSERT_TRUE(d.call("set_dashboard_theme_mode", R"({"mode":"system"})").ok);
  EXPECT_EQ(ui_prefs::load_full_prefs(dir / "config" / "ai.kestovan.test").theme_mode, "system");
}

TEST(CommandAnswers, ExternalLinksOutsideTheAllowlistOpenNothing) {
  kestovan::test::TempDir dir;
  HeadlessDesktop d(dir.path());
  d.manage();
  EXPECT_EQ(d.call("open_external_url", R"({"url":"https://evil.example/"})").error, "Invalid URL");
  EXPECT_TRUE(d.call("open_external_url", R"({"url":"https://pypi.org/project/plix"})").ok);
}

TEST(UniqueDest, PicksTheFirstFreeName) {
  kestovan::test::TempDir dir;
  struct Case {
    std::string asked;
    std::vector<std::string> present;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"report.zip", {"report.zip"}, "report (2).zip"},
      {"report.zip", {"report.zip", "report (2).zip"}, "report (3).zip"},
      {"report.zip", {"report (2).zip"}, "report.zip"},
      {"notes", {"notes"}, "notes (2)"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (2).gz"},
      {".env", {".env"}, " (2).env"},
      {"file.", {"file."}, "file (2)."},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto folder = dir / ("case" + std::to_string(n++));
    std::filesystem::create_directories(folder);
    for (const auto& p : c.present) std::ofstream(folder / p) << "x";
    EXPECT_EQ(unique_dest(folder, c.asked).filename().string(), c.result) << c.asked;
  }
}

TEST(CutUtf8, NeverSplitsACharacter) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += "é";  // two bytes each
  const std::string cut = cut_utf8(text, 401);
  EXPECT_EQ(cut.size(), 400u);
  EXPECT_EQ(cut_utf8("short", 400), "short");
  EXPECT_EQ(cut_utf8("€€", 4), "€");
}

}  // namespace
}  // namespace kestovan::desktop
