// The preference files: defaults for anything damaged, the written form, and writers that
// overlap without losing a change or showing a reader half a file.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "kestovan/base/file.hpp"
#include "kestovan/desktop/ui_prefs.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::desktop::ui_prefs {
namespace {

void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(UiPrefs, DamagedOrPartialFilesReadAsDefaults) {
  kestovan::test::TempDir dir;
  struct Case {
    std::string text;
    std::string theme, channel;
  };
  const std::vector<Case> cases = {
      {R"({"theme_mode":"light"})", "light", "stable"},
      {R"({"theme_mode":"Light","release_channel":"BETA"})", "Light", "BETA"},  // stored unchanged
      {R"({"theme_mode":null})", "dark", "stable"},
      {R"({"theme_mode":"light","theme_mode":"dark"})", "dark", "stable"},  // a key twice: damaged
      {R"({"theme_mode":"light"} trailing)", "dark", "stable"},
      {"[]", "dark", "stable"},
      {R"({"release_channel":3})", "dark", "stable"},
      {R"({"other":1,"release_channel":"beta"})", "dark", "beta"},
  };
  for (const auto& c : cases) {
    write(prefs_path(dir.path()), c.text);
    const auto p = load_full_prefs(dir.path());
    EXPECT_EQ(p.theme_mode, c.theme) << c.text;
    EXPECT_EQ(p.release_channel, c.channel) << c.text;
  }
  write(prefs_path(dir.path()), R"({"release_channel":"BETA"})");
  EXPECT_EQ(load_release_channel(dir.path()), "stable");
}

TEST(UiPrefs, SavesAllSixKeysInOrder) {
  kestovan::test::TempDir dir;
  write(prefs_path(dir.path()), R"({"theme_mode":"light"})");
  ASSERT_TRUE(update_prefs(dir.path(), [](DesktopUiPrefs& p) { p.release_channel = "beta"; }));
  EXPECT_EQ(
      *base::read_file(prefs_path(dir.path())),
      "{\n  \"theme_mode\": \"light\",\n  \"release_channel\": \"beta\",\n  \"updater_last_check_at\": null,\n"
      "  \"updater_last_error\": null,\n  \"daemon_update_last_check_at\": null,\n  \"daemon_update_last_error\": "
      "null\n}");
  record_updater_check(dir.path(), std::string("feed down"));
  EXPECT_EQ(load_full_prefs(dir.path()).updater_last_error, "feed down");
  record_updater_check(dir.path(), std::nullopt);
  const auto p = load_full_prefs(dir.path());
  EXPECT_FALSE(p.updater_last_error);
  ASSERT_TRUE(p.updater_last_check_at);
  EXPECT_TRUE(p.updater_last_check_at->ends_with("+00:00")) << *p.updater_last_check_at;
}

TEST(UiPrefs, ModesNormalise) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"dark", "dark"},
                                                                         {"light", "light"},
                                                                         {"system", "system"},
                                                                         {"Light", "dark"},
                                                                         {" light", "dark"},
                                                                         {"", "dark"}})
    EXPECT_EQ(normalize_mode(in), out) << in;
  EXPECT_EQ(window_theme_for_mode("light"), WindowTheme::Light);
  EXPECT_EQ(window_theme_for_mode("system"), WindowTheme::FollowSystem);
  EXPECT_EQ(window_theme_for_mode("sepia"), WindowTheme::Dark);
}

TEST(UiPrefs, ConcurrentWritersLoseNoChangeAndReadersNeverSeeHalfAFile) {
  kestovan::test::TempDir dir;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto text = base::read_file(prefs_path(dir.path()));
      if (text && !text->empty() && !text->ends_with("}")) ++torn;
    }
  });
  std::thread a([&] {
    for (int i = 0; i < 200; ++i) record_updater_check(dir.path(), "app " + std::to_string(i));
  });
  std::thread b([&] {
    for (int i = 0; i < 200; ++i) record_daemon_update_check(dir.path(), "daemon " + std::to_string(i));
  });
  std::thread c([&] {
    for (int i = 0; i < 200; ++i)
      (void)update_prefs(dir.path(), [i](DesktopUiPrefs& p) { p.theme_mode = i % 2 ? "light" : "system"; });
  });
  a.join(), b.join(), c.join();
  stop = true;
  reader.join();
  const auto p = load_full_prefs(dir.path());
  EXPECT_EQ(p.updater_last_error, "app 199");
  EXPECT_EQ(p.daemon_update_last_error, "daemon 199");
  EXPECT_EQ(p.theme_mode, "light");
  EXPECT_EQ(torn, 0);
}

TEST(Bookmarks, ValidationAndSizeLimit) {
  struct Case {
    std::string text, error;
  };
  const std::vector<Case> cases = {
      {"[]", "Bookmarks must be a JSON object"},
      {R"({"items":[]})", "Bookmarks missing categories array"},
      {R"({"categories":{},"items":[]})", "Bookmarks missing categories array"},
      {R"({"categories":[],"items":null})", "Bookmarks missing items array"},
      {R"({"categories":[],"items":[]})", ""},
  };
  for (const auto& c : cases) {
    auto r = validate_bookmarks_json(c.text);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.text;
  }
  EXPECT_FALSE(validate_bookmarks_json("{").has_value());

  kestovan::test::TempDir dir;
  const std::string head = R"({"categories":[],"items":[],"pad":")";
  std::string exact = head + std::string(kMaxBookmarksBytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), kMaxBookmarksBytes);
  EXPECT_TRUE(set_bookmarks(dir.path(), exact));
  EXPECT_EQ(set_bookmarks(dir.path(), exact + " ").error(), "Bookmarks exceed max size (12 MiB)");
  EXPECT_EQ(**get_bookmarks(dir.path()), exact);

  write(bookmarks_path(dir.path()), "");
  EXPECT_FALSE(get_bookmarks(dir.path())->has_value());
  write(bookmarks_path(dir.path()), R"({"categories":[)");
  EXPECT_FALSE(get_bookmarks(dir.path()).has_value());
}

TEST(TelemetryPrefs, ConsentOnlyEverTurnsOn) {
  kestovan::test::TempDir dir;
  EXPECT_FALSE(load_telemetry_prefs(dir.path()));
  ASSERT_TRUE(set_telemetry_prefs(dir.path(), false, true));
  ASSERT_TRUE(set_telemetry_prefs(dir.path(), true, false));
  auto p = load_telemetry_prefs(dir.path());
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->opt_out);
  EXPECT_TRUE(p->consent_instant);
  EXPECT_EQ(*base::read_file(telemetry_path(dir.path())), "{\n  \"opt_out\": true,\n  \"consent_instant\": true\n}");
  write(telemetry_path(dir.path()), "garbage");
  ASSERT_TRUE(set_telemetry_prefs(dir.path(), false, false));
  EXPECT_FALSE(load_telemetry_prefs(dir.path())->consent_instant);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "desktop_telemetry_prefs.json.tmp"));
}

}  // namespace
}  // namespace kestovan::desktop::ui_prefs
