// The real application on a machine without a display: started headless on a temp home and
// driven through its control socket as a test harness or a remote user would.

#include <gtest/gtest.h>

#include <thread>

#include "blocking_http.hpp"
#include "kestovan/base/child_process.hpp"
#include "platform/control_socket.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct HeadlessApp : ::testing::Test {
  kestovan::test::TempDir dir;
  fs::path control = dir / "control";
  std::vector<std::string> env() {
    auto e = base::current_environment();
    for (const char* drop : {"DISPLAY", "WAYLAND_DISPLAY", "KESTOVAN_DESKTOP_USE_SIDECAR"})
      std::erase_if(e, [drop](const std::string& v) { return v.starts_with(std::string(drop) + "="); });
    base::env_set(e, "HOME", (dir / "home").string());
    base::env_set(e, "KESTOVAN_HOME", (dir / "home" / ".kestovan").string());
    base::env_set(e, "XDG_CONFIG_HOME", (dir / "config").string());
    base::env_set(e, "KESTOVAN_DESKTOP_CONTROL_DIR", control.string());
    base::env_set(e, "KESTOVAN_PLIX_AUTO_BOOTSTRAP", "false");
    base::env_set(e, "KESTOVAN_SIDECAR_AUTO_UPDATE", "0");
    base::env_set(e, "DUSKWELL_LISTEN", "0.0.0.0:4998");
    return e;
  }
  base::ChildProcess start(std::vector<std::string> args = {}) {
    base::ChildSpec options;
    options.program = KESTOVAN_DESKTOP_EXE;
    options.args = std::move(args);
    options.env = env();
    options.stdout_mode = base::ChildStdio::Null;
    options.stderr_mode = base::ChildStdio::Null;
    auto child = base::ChildProcess::spawn(options);
    EXPECT_TRUE(child);
    return std::move(*child);
  }
  json request(const json& r) {
    auto a = ControlServer::request(control, r);
    return a ? *a : json{{"ok", false}, {"error", a.error()}};
  }
  json state() { return request({{"op", "state"}})["value"]; }
  json wait_state(const std::function<bool(const json&)>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto s = state();
      if (s.is_object() && ready(s)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the application did not reach the state";
    return {};
  }
  static bool has_window(const json& s) {
    return s.contains("windows") && !s["windows"].empty() && !s["tray"].is_null();
  }
};

TEST_F(HeadlessApp, WindowBridgeCloseSecondStartShortcutsAndQuit) {
  auto app = start();
  auto s = wait_state(has_window);
  ASSERT_TRUE(s.is_object());
  const json w = s["windows"][0];
  EXPECT_EQ(w["label"], "main");
  EXPECT_EQ(w["title"], "Kestovan");
  EXPECT_EQ(w["width"], 1440);
  EXPECT_EQ(w["height"], 900);
  EXPECT_EQ(w["min_width"], 800);
  EXPECT_EQ(w["min_height"], 600);
  EXPECT_EQ(w["visible"], true);
  const std::string url = w["url"];
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  EXPECT_TRUE(url.ends_with("/?kestovan_theme=dark"));
  const std::string origin = url.substr(0, url.find('/', 7));
  EXPECT_NE(origin, "http://127.0.0.1:4998");
  EXPECT_EQ(s["tray"]["items"].size(), 15u);
  EXPECT_EQ(s["help_menu"].size(), 12u);
  EXPECT_EQ(s["shortcuts"], (json{"ctrl+alt+space", "ctrl+alt+a", "ctrl+alt+h"}));

  struct Case {
    std::string window, page, command;
    json args;
    bool ok;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"main", url, "get_desktop_product_analytics_prefs", json::object(), true, ""},
      {"main", url, "set_desktop_product_analytics_prefs", {{"optOut", true}, {"fromWizardContinue", false}}, true, ""},
      {"main", url, "get_port", json::object(), false, "Command get_port not allowed by ACL"},
      {"main", "http://127.0.0.1:1/", "get_dashboard_bookmarks", json::object(), false,
       "Command get_dashboard_bookmarks not allowed by ACL"},
      {"devtools", url, "get_dashboard_bookmarks", json::object(), false,
       "Command get_dashboard_bookmarks not allowed by ACL"},
      {"main",
       url,
       "set_release_channel",
       {{"channel", false}},
       false,
       "invalid args `channel` for command `set_release_channel`: invalid type: boolean `false`, expected a string"},
  };
  for (const auto& c : cases) {
    auto a =
        request({{"op", "invoke"}, {"window", c.window}, {"url", c.page}, {"command", c.command}, {"args", c.args}});
    EXPECT_EQ(a["ok"], c.ok) << c.command << " " << a.dump();
    if (!c.ok) {
      EXPECT_EQ(a["error"], c.error);
    }
  }
  EXPECT_EQ(request({{"op", "invoke"}, {"url", url}, {"command", "get_desktop_product_analytics_prefs"}})["value"],
            (json{{"opt_out", true}}));

  // Closing hides the window; the API goes on answering.
  request({{"op", "close_window"}, {"label", "main"}});
  EXPECT_EQ(state()["windows"][0]["visible"], false);
  auto client = base::HttpClient::create({});
  auto health = blocking_send(*client, base::HttpRequest::get(origin + "/api/health"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  // A second start brings the window back and ends at once with status 0.
  auto second = start();
  auto code = second.wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(code->code(), 0);
  wait_state([](const json& st) { return st["windows"][0]["visible"] == true; });

  request({{"op", "minimize_window"}});
  request({{"op", "shortcut"}, {"text", "ctrl+alt+space"}});
  request({{"op", "shortcut"}, {"text", "ctrl+alt+a"}});
  request({{"op", "shortcut"}, {"text", "ctrl+alt+h"}});
  s = state();
  EXPECT_EQ(s["windows"][0]["minimized"], false);
  EXPECT_EQ(s["windows"][0]["focused"], true);
  EXPECT_EQ(s["events"],
            (json{{{"event", "navigate"}, {"payload", "agents"}}, {{"event", "navigate"}, {"payload", "chat"}}}));

  // Quit with the default assistant running asks first; declining keeps the application.
  request({{"op", "tray_click"}, {"id", "quit"}});
  s = wait_state([](const json& st) { return !st["dialogs"].empty(); });
  EXPECT_EQ(s["dialogs"][0]["title"], "Quit Kestovan?");
  EXPECT_EQ(s["dialogs"][0]["message"], "1 agent is currently running.\n\nQuit anyway?");
  request({{"op", "answer_dialog"}, {"id", s["dialogs"][0]["id"]}, {"answer", false}});
  EXPECT_FALSE(app.try_wait());
  request({{"op", "tray_click"}, {"id", "quit"}});
  s = wait_state([](const json& st) { return !st["dialogs"].empty(); });
  request({{"op", "answer_dialog"}, {"id", s["dialogs"][0]["id"]}, {"answer", true}});
  auto end = app.wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code(), 0);
  EXPECT_FALSE(fs::exists(control / "control.sock"));
}

TEST_F(HeadlessApp, ALaunchAtLoginWaitsInTheTray) {
  auto app = start({"--minimized"});
  auto s = wait_state(has_window);
  EXPECT_EQ(s["windows"][0]["visible"], false);
  request({{"op", "tray_click"}, {"id", "launch_at_login"}});
  const fs::path entry = dir / "config" / "autostart" / "ai.kestovan.desktop.desktop";
  ASSERT_TRUE(fs::exists(entry));
  auto items = state()["tray"]["items"];
  EXPECT_EQ(items[10]["checked"], true);
  request({{"op", "tray_activate"}});
  EXPECT_EQ(state()["windows"][0]["visible"], true);
  request({{"op", "tray_click"}, {"id", "launch_at_login"}});
  EXPECT_FALSE(fs::exists(entry));
  app.signal_tree(SIGKILL);
  (void)app.wait();
}

}  // namespace
}  // namespace kestovan::desktop
