// Debian's chromium, headless, on loopback pages the test serves. Few launches, each one
// killed and reaped by its session; every test checks that no browser of its own is left.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <thread>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include "browser/session.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/base/http_client.hpp"
#include "kestovan/runtime/browser/browser.hpp"
#include "support/async.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::browser {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

bool have_chromium() { return std::filesystem::exists("/usr/bin/chromium"); }

// Processes whose command line names the given text (our profile folder marks our browsers).
int processes_mentioning(const std::string& text) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), {});
    if (cmd.find(text) != std::string::npos && cmd.find("kestovan-runtime-tests") == std::string::npos) ++n;
  }
  return n;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The --user-data-dir of the browser this test process started.
std::string own_browser_profile() {
  const std::string parent = fmt::format("PPid:\t{}\n", ::getpid());
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    if (read_file(e.path() / "status").find(parent) == std::string::npos) continue;
    std::string cmd = read_file(e.path() / "cmdline");
    auto at = cmd.find("--user-data-dir=");
    if (at == std::string::npos) continue;
    at += std::string_view("--user-data-dir=").size();
    auto end = cmd.find_first_of(std::string_view("\0 ", 2), at);
    return cmd.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  return {};
}

class MemoryUploads final : public tools::GeneratedUploads {
 public:
  std::expected<std::string, std::string> store(std::string_view type, std::string_view, std::string data) override {
    stored.emplace_back(std::string(type), std::move(data));
    return "/api/uploads/" + std::to_string(stored.size());
  }
  std::vector<std::pair<std::string, std::string>> stored;
};

// One io_context on a thread of its own for the whole test: the sessions' readers live on it.
class Loop {
 public:
  Loop() : guard_(asio::make_work_guard(ctx_)), thread_([this] { ctx_.run(); }) {}
  ~Loop() {
    guard_.reset();
    thread_.join();
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    return kestovan::test::run_on(ctx_, std::move(aw));
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

using Tool = ToolAwait (*)(const json&, BrowserManager&, const std::string&);

asio::awaitable<ToolText> invoke_tool(Tool tool, json input, BrowserManager* m, std::string agent) {
  auto r = co_await tool(input, *m, agent);
  co_return r;
}

asio::awaitable<ToolText> invoke_screenshot(BrowserManager* m, std::string agent, tools::GeneratedUploads* store) {
  json input = json::object();
  auto r = co_await tool_browser_screenshot(input, *m, agent, store);
  co_return r;
}

constexpr const char* kPage = R"(<html><head><title>Fixture One</title></head><body>
<nav>NAVTEXT</nav>
<main><h2>Welcome</h2><p>Hello <span>world</span></p><a href="/two">Next page</a>
<form onsubmit="return false">
<input name="q" value="abc"><input type="password" name="pw" value="secret">
<label for="em">Email address</label><input id="em" name="email">
<textarea name="notes" placeholder="Your notes"></textarea>
<input name='it"s' data-testid="quoted">
<button id="go" onclick="document.title='clicked'">Go now</button>
</form></main>
<script>setTimeout(() => { const d = document.createElement('div'); d.id = 'late'; document.body.appendChild(d); }, 300);</script>
</body></html>)";

TEST(Chromium, CommandsOnFixturePages_ThroughTheTools) {
  if (!have_chromium()) GTEST_SKIP() << "chromium is not installed";
  test::HttpTestServer site;
  site.enqueue("GET", "/one", test::ScriptedResponse::text(200, kPage, "text/html"));
  site.enqueue("GET", "/two", test::ScriptedResponse::text(200, "<title>Fixture Two</title><p>second</p>", "text/html"));
  site.enqueue("GET", "/long",
               test::ScriptedResponse::text(200, "<title>L</title><p>" + std::string(60000, 'x') + "</p>", "text/html"));
  const std::string base = site.base_url();
  types::BrowserConfig cfg;
  cfg.chromium_path = "/usr/bin/chromium";
  MemoryUploads uploads;
  std::string profile_mark;
  {
    Loop loop;
    auto m = std::make_unique<BrowserManager>(cfg, std::vector<std::string>{"127.0.0.1"});
    {
      auto nav = loop.run(invoke_tool(&tool_browser_navigate, json{{"url", base + "/one"}}, m.get(), "agent"));
      EXPECT_TRUE(nav.has_value()) << nav.error();
      if (!nav) return;
      EXPECT_TRUE(nav->starts_with("Navigated to: " + base + "/one\nTitle: Fixture One\nBrowser mode: headless\n\n<<<EXTCONTENT_"))
          << *nav;
      EXPECT_NE(nav->find("## Welcome"), std::string::npos) << *nav;
      EXPECT_NE(nav->find("[Next page](" + base + "/two)"), std::string::npos) << *nav;
      EXPECT_EQ(nav->find("NAVTEXT"), std::string::npos);

      auto snap = loop.run(invoke_tool(&tool_browser_snapshot, json::object(), m.get(), "agent"));
      EXPECT_TRUE(snap.has_value());
      EXPECT_NE(snap->find("<input type=password name=\"pw\"> \"\""), std::string::npos) << *snap;
      EXPECT_EQ(snap->find("secret"), std::string::npos);
      EXPECT_NE(snap->find("value=\"abc\"  \u2192 input[name=\"q\"]"), std::string::npos) << *snap;
      EXPECT_NE(snap->find("\"Go now\"  \u2192 #go"), std::string::npos) << *snap;

      // Each fill strategy, the quote in a name included.
      struct FillCase {
        std::string field, strategy;
      };
      for (const auto& f : std::vector<FillCase>{{"#em", "css"}, {"q", "name"}, {"quoted", "testid"}, {"em", "id"},
                                                 {"Your notes", "placeholder"}, {"Email address", "label"},
                                                 {"it\"s", "name"}}) {
        auto r = loop.run(invoke_tool(&tool_browser_fill, json{{"field", f.field}, {"value", "v1"}}, m.get(), "agent"));
        EXPECT_TRUE(r.has_value()) << f.field << ": " << r.error();
        if (r) {
          EXPECT_EQ(*r, "Filled field \"" + f.field + "\" (matched by " + f.strategy + "): v1");
        }
      }
      auto missing = loop.run(invoke_tool(&tool_browser_fill, json{{"field", "zz\"zz"}, {"value", "v"}}, m.get(), "agent"));
      EXPECT_TRUE(!missing && missing.error().starts_with("Field not found: zz\"zz\nUse one of")) << missing.error();
      EXPECT_NE(missing.error().find("\nFields on page: input[name=\"q\" id=\"\" placeholder=\"\"]"), std::string::npos)
          << missing.error();
      auto typed = loop.run(invoke_tool(&tool_browser_type, json{{"selector", "notes"}, {"text", "hello"}}, m.get(), "agent"));
      EXPECT_EQ(typed.value_or(typed.error()), "Typed into notes: hello");
      auto typed_quote = loop.run(invoke_tool(&tool_browser_type, json{{"selector", "[name=\"x\"]"}, {"text", "t"}}, m.get(), "agent"));
      EXPECT_TRUE(!typed_quote && typed_quote.error().starts_with("Input not found: [name=\"x\"]")) << typed_quote.error();
      auto value = loop.run(invoke_tool(&tool_browser_run_js, json{{"expression", "return document.querySelector('textarea').value"}}, m.get(), "agent"));
      EXPECT_NE(value.value_or("").find("\n\"hello\"\n"), std::string::npos) << value.value_or(value.error());

      auto thrown = loop.run(invoke_tool(&tool_browser_run_js, json{{"expression", "throw new Error('boom')"}}, m.get(), "agent"));
      EXPECT_TRUE(!thrown && thrown.error().starts_with("JS execution failed: JS error: Uncaught")) << thrown.error();
      EXPECT_NE(thrown.error().find("boom"), std::string::npos);
      EXPECT_NE(thrown.error().find(". Note: browser_run_js uses Runtime.evaluate"), std::string::npos);

      auto found = loop.run(invoke_tool(&tool_browser_wait, json{{"selector", "#late"}, {"timeout_ms", 5000}}, m.get(), "agent"));
      EXPECT_EQ(found.value_or(found.error()), "Element found: #late");
      auto never = loop.run(invoke_tool(&tool_browser_wait, json{{"selector", "#never"}, {"timeout_ms", 0}}, m.get(), "agent"));
      EXPECT_TRUE(!never && never.error().starts_with("Timed out waiting for selector: #never (0ms)\nPage state: {"))
          << never.error();

      auto shot = loop.run(invoke_screenshot(m.get(), "agent", &uploads));
      EXPECT_EQ(shot.value_or(shot.error()), R"({"image_urls":["/api/uploads/1"],"screenshot":true,"url":")" + base + "/one\"}");

      auto click = loop.run(invoke_tool(&tool_browser_click, json{{"selector", "#go"}}, m.get(), "agent"));
      EXPECT_EQ(click.value_or(click.error()), "Clicked: #go\nPage: clicked\nURL: " + base + "/one");
      auto by_text = loop.run(invoke_tool(&tool_browser_click_text, json{{"text", "next PAGE"}}, m.get(), "agent"));
      EXPECT_EQ(by_text.value_or(by_text.error()), "Clicked element with text: next PAGE\nPage: Fixture Two\nURL: " + base + "/two");
      auto back = loop.run(invoke_tool(&tool_browser_back, json::object(), m.get(), "agent"));
      EXPECT_EQ(back.value_or(back.error()), "Went back.\nPage: clicked\nURL: " + base + "/one");
      auto nothing = loop.run(invoke_tool(&tool_browser_click, json{{"selector", "Nowhere at all"}}, m.get(), "agent"));
      EXPECT_TRUE(!nothing && nothing.error().starts_with("Element not found: Nowhere at all\nFound ")) << nothing.error();
      auto scrolled = loop.run(invoke_tool(&tool_browser_scroll, json{{"amount", 0}}, m.get(), "agent"));
      EXPECT_EQ(scrolled.value_or(scrolled.error()), "Scrolled. Position: scrollX=0, scrollY=0");

      auto long_page = loop.run(invoke_tool(&tool_browser_navigate, json{{"url", base + "/long"}}, m.get(), "agent"));
      EXPECT_NE(long_page.value_or("").find(std::string(50000, 'x') + "\n... (truncated)\n"), std::string::npos);
      EXPECT_EQ(long_page.value_or("").find(std::string(50001, 'x')), std::string::npos);

      auto status = json::parse((loop.run(invoke_tool(&tool_browser_session_status, json::object(), m.get(), "agent"))).value());
      EXPECT_EQ(status["active_mode"], "headless");
      EXPECT_EQ(status["chromium_path"], "/usr/bin/chromium");
    }
    // The browser ran with a private profile folder that belongs to us alone. Ours is the one
    // of our own child: other tests' browsers may run beside it.
    profile_mark = own_browser_profile();
    ASSERT_FALSE(profile_mark.empty());
    EXPECT_EQ(std::filesystem::status(profile_mark).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // Its temporary files, the single-instance socket's folder among them, are in that folder
    // too: the browser is killed at the end and would leave them in the shared temp directory.
    bool socket_folder_inside = false;
    for (const auto& e : std::filesystem::directory_iterator(profile_mark))
      socket_folder_inside |= e.path().filename().string().starts_with("org.chromium.Chromium.");
    EXPECT_TRUE(socket_folder_inside);
    m.reset();
  }
  // The manager is gone: its browser with it, and the profile folder.
  EXPECT_EQ(processes_mentioning(profile_mark), 0);
  EXPECT_FALSE(std::filesystem::exists(profile_mark));
  ASSERT_EQ(uploads.stored.size(), 1u);
  const auto& png = uploads.stored[0].second;
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 1280u);
  EXPECT_EQ(be32(20), 720u);
}

TEST(Chromium, GuardKeepsPagesOffACanaryOnAnotherLoopbackAddress) {
  if (!have_chromium()) GTEST_SKIP() << "chromium is not installed";
  test::HttpTestServer canary("127.0.0.2");
  canary.set_fallback([](const test::RecordedRequest&) { return test::ScriptedResponse::text(200, "canary"); });
  canary.on_websocket("/ws", test::WebSocketRoute{});
  test::HttpTestServer site;
  // The allowed host's WebSocket answers, and the page shows it got through.
  site.on_websocket("/ws", test::WebSocketRoute{.on_open = [](test::WsTestConnection& ws) { ws.send_text("hi"); }});
  const std::string c = canary.base_url();
  site.enqueue("GET", "/admitted",
               test::ScriptedResponse::text(
                   200,
                   "<title>A</title><img src=\"" + c + "/img.png\"><script>fetch('" + c +
                       "/fetch').catch(() => {});\n"
                       "const mark = (id) => { const d = document.createElement('div'); d.id = id; document.body.appendChild(d); };\n"
                       "const bad = new WebSocket('" + canary.ws_url() + "/ws'); bad.onopen = () => mark('bad-open');\n"
                       "bad.onerror = () => mark('bad-refused');\n"
                       "const good = new WebSocket('" + site.ws_url() + "/ws'); good.onmessage = (e) => mark('good-' + e.data);\n"
                       "</script>",
                   "text/html"));
  site.enqueue("GET", "/hop", test::ScriptedResponse{.status = 302, .headers = {{"Location", c + "/redirected"}}});
  types::BrowserConfig cfg;
  cfg.chromium_path = "/usr/bin/chromium";
  Loop loop;
  auto m = std::make_unique<BrowserManager>(cfg, std::vector<std::string>{"127.0.0.1"});
  {
    auto ok = loop.run(invoke_tool(&tool_browser_navigate, json{{"url", site.base_url() + "/admitted"}}, m.get(), "g"));
    EXPECT_TRUE(ok.has_value()) << ok.error();
    auto good = loop.run(invoke_tool(&tool_browser_wait, json{{"selector", "#good-hi"}, {"timeout_ms", 20000}}, m.get(), "g"));
    EXPECT_TRUE(good.has_value()) << good.error();
    auto bad = loop.run(invoke_tool(&tool_browser_wait, json{{"selector", "#bad-refused"}, {"timeout_ms", 20000}}, m.get(), "g"));
    EXPECT_TRUE(bad.has_value()) << bad.error();
    auto hop = loop.run(invoke_tool(&tool_browser_navigate, json{{"url", site.base_url() + "/hop"}}, m.get(), "g"));
    (void)hop;
    auto direct = loop.run(invoke_tool(&tool_browser_navigate, json{{"url", c + "/direct"}}, m.get(), "g"));
    EXPECT_TRUE(!direct && direct.error().starts_with("SSRF blocked: 127.0.0.2")) << direct.value_or(direct.error());
    auto js = loop.run(invoke_tool(&tool_browser_run_js, json{{"expression", "location.href = '" + c + "/nav'; 1"}}, m.get(), "g"));
    (void)js;
    auto settle2 = loop.run(invoke_tool(&tool_browser_wait, json{{"selector", "#never"}, {"timeout_ms", 600}}, m.get(), "g"));
    (void)settle2;
  }
  m.reset();
  EXPECT_EQ(canary.request_count(), 0u);
  EXPECT_TRUE(canary.websockets().empty());
  EXPECT_GE(site.requests_to("/hop").size(), 1u);
  EXPECT_EQ(site.websockets().size(), 1u);
}

TEST(Chromium, LaunchArgumentsEnvironmentAndFailedLaunches) {
  if (!have_chromium()) GTEST_SKIP() << "chromium is not installed";
  types::BrowserConfig cfg;
  cfg.chromium_path = "/usr/bin/chromium";
  cfg.viewport_width = 800;
  cfg.viewport_height = 600;
  ::setenv("KESTOVAN_BROWSER_TEST_SECRET", "1", 1);
  std::string cmdline, environ;
  std::uint32_t pid = 0;
  test::run([&]() -> asio::awaitable<void> {
    std::vector<std::string> no_hosts;
    auto s = co_await launch_local(cfg, true, std::move(no_hosts));
    EXPECT_TRUE(s.has_value()) << s.error();
    if (!s) co_return;
    pid = *(*s)->browser_pid();
    cmdline = read_file(fmt::format("/proc/{}/cmdline", pid));
    environ = read_file(fmt::format("/proc/{}/environ", pid));
  }());
  // The browser rewrites its own process title, so /proc shows our flags without their order.
  for (const char* flag : {"--headless=new", "--remote-debugging-port=0", "--window-size=800,600", "--user-data-dir=",
                           "--proxy-server=http://127.0.0.1:", "--proxy-bypass-list=<-loopback>", "about:blank",
                           "--disable-gpu"})
    EXPECT_NE(cmdline.find(flag), std::string::npos) << flag;
  if (is_running_as_root()) {
    EXPECT_NE(cmdline.find("--no-sandbox"), std::string::npos);
  }
  // The order, from the builder: the headless flag first, the profile before "about:blank".
  auto args = launch_arguments(cfg, true, true, "/p", "http://127.0.0.1:9");
  ASSERT_EQ(args.size(), 19u);
  EXPECT_EQ(args[0], "--headless=new");
  EXPECT_EQ(args[10], "--window-size=800,600");
  EXPECT_EQ(args[12], "--user-data-dir=/p");
  EXPECT_EQ(args[13], "--proxy-server=http://127.0.0.1:9");
  EXPECT_EQ(args[14], "--proxy-bypass-list=<-loopback>");
  EXPECT_EQ(args[15], "--force-webrtc-ip-handling-policy=disable_non_proxied_udp");
  EXPECT_EQ(args[16], "about:blank");
  EXPECT_EQ(args[17], "--disable-gpu");
  EXPECT_EQ(args[18], "--no-sandbox");
  EXPECT_EQ(launch_arguments(cfg, false, false, {}, {}).back(), "about:blank");
  // Only the allow-listed variables reach it (the wrapper adds its own CHROME_* ones).
  EXPECT_EQ(environ.find("KESTOVAN_BROWSER_TEST_SECRET"), std::string::npos);
  EXPECT_NE(environ.find("PATH="), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(fmt::format("/proc/{}", pid)));

  // Stand-ins that never print the DevTools line: the error, and nothing left running.
  test::TempDir dir;
  struct Case {
    std::string script, error;
  };
  for (const auto& k : std::vector<Case>{
           {"#!/bin/sh\necho starting >&2\nexit 0\n", "Chromium exited before printing DevTools URL. Is Chrome installed?"},
           {"#!/bin/sh\necho 'DevTools listening on' >&2\nexec sleep 30\n", "Malformed DevTools URL line"},
           {"#!/bin/sh\necho 'DevTools listening on ws://localhost/devtools/browser/x' >&2\nexec sleep 30\n",
            "Cannot parse port from CDP URL"}}) {
    auto path = dir.path() / "fake-chrome";
    {
      std::ofstream out(path, std::ios::trunc);
      out << k.script;
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    types::BrowserConfig fake;
    fake.chromium_path = path.string();
    auto err = test::run([&]() -> asio::awaitable<std::string> {
      std::vector<std::string> no_hosts;
    auto s = co_await launch_local(fake, true, std::move(no_hosts));
      co_return s ? std::string("launched") : s.error();
    }());
    EXPECT_EQ(err, k.error);
    EXPECT_EQ(processes_mentioning(path.string()), 0) << k.script;
  }
  types::BrowserConfig absent;
  absent.chromium_path = "/nonexistent/chrome";
  EXPECT_EQ(find_chromium(absent).error(), "Configured chromium_path not found: /nonexistent/chrome");
}

TEST(Chromium, AttachDrivesATabOfItsOwnAndLeavesTheBrowserRunning) {
  if (!have_chromium()) GTEST_SKIP() << "chromium is not installed";
  // The user's browser: started by the test with a fixed debugging port.
  test::TempDir profile;
  const std::uint16_t port = 19222 + static_cast<std::uint16_t>(::getpid() % 500);
  base::ChildSpec child_cmd{.program = "/usr/bin/chromium",
                       .args = {"--headless=new", "--no-sandbox", "--disable-gpu",
                                fmt::format("--remote-debugging-port={}", port),
                                "--user-data-dir=" + profile.path().string(), "about:blank"},
                       .env = launch_environment(profile.path()),
                       .stdout_mode = base::ChildStdio::Null,
                       .stderr_mode = base::ChildStdio::Null};
  auto user_browser = base::ChildProcess::spawn(child_cmd);
  ASSERT_TRUE(user_browser.has_value());
  types::BrowserConfig cfg;
  cfg.attach_port = port;
  auto targets = [&]() -> std::size_t {
    return test::run([&]() -> asio::awaitable<std::size_t> {
      base::HttpClient client;
      auto req = base::HttpRequest::get(fmt::format("http://127.0.0.1:{}/json/list", port));
      auto r = co_await client.send(std::move(req));
      if (!r) co_return 0;
      std::size_t pages = 0;
      for (const auto& t : json::parse(r->body, nullptr, false))
        if (t.is_object() && t.value("type", "") == "page") ++pages;
      co_return pages;
    }());
  };
  {
    Loop loop;
    auto m = std::make_unique<BrowserManager>(cfg);
    auto start = loop.run(invoke_tool(&tool_browser_session_start, json{{"mode", "attach"}}, m.get(), "u"));
    EXPECT_EQ(start.value_or(start.error()),
              "Browser session ready (mode: attach). Use browser_navigate / browser_click / etc. to drive it.");
    EXPECT_EQ(targets(), 2u);  // the user's tab and ours
    m->close_session("u");
  }
  EXPECT_EQ(targets(), 1u);
  EXPECT_TRUE(user_browser->tree_alive());
  user_browser->signal_tree(SIGKILL);
  (void)user_browser->wait();

  cfg.attach_port = 1;
  auto refused = test::run([&]() -> asio::awaitable<std::string> {
    std::vector<std::string> no_hosts;
    auto s = co_await attach_existing(cfg, std::move(no_hosts));
    co_return s ? std::string("attached") : s.error();
  }());
  EXPECT_EQ(refused,
            "browser_mode=attach: no Chrome reachable on 127.0.0.1:1. Start Chrome yourself with: `chrome "
            "--remote-debugging-port=1` (or set browser.attach_port). The browser must be running before the agent "
            "attaches.");
}

}  // namespace
}  // namespace kestovan::runtime::browser

namespace kestovan::runtime::browser {
namespace {

TEST(Chromium, HeadedUnderAVirtualDisplay) {
  if (!have_chromium() || !std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "chromium and Xvfb are needed";
  const std::string display = fmt::format(":{}", 150 + ::getpid() % 700);
  base::ChildSpec xspec{.program = "/usr/bin/Xvfb",
                        .args = {display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                        .env = base::current_environment(),
                        .stdout_mode = base::ChildStdio::Null,
                        .stderr_mode = base::ChildStdio::Null};
  auto xvfb = base::ChildProcess::spawn(xspec);
  ASSERT_TRUE(xvfb.has_value());
  // The display is up once its socket exists.
  const auto socket = "/tmp/.X11-unix/X" + display.substr(1);
  for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::setenv("DISPLAY", display.c_str(), 1);
  types::BrowserConfig cfg;
  cfg.chromium_path = "/usr/bin/chromium";
  auto outcome = test::run([&]() -> asio::awaitable<std::string> {
    std::vector<std::string> no_hosts;
    auto s = co_await launch_local(cfg, false, std::move(no_hosts));
    if (!s) co_return s.error();
    BrowserCommand cmd{std::in_place_type<RunJs>, "1 + 1"};
    auto r = co_await (*s)->execute(std::move(cmd));
    co_return fmt::format("{} {}", as_str((*s)->mode()), r.data ? r.data->dump() : *r.error);
  }());
  ::unsetenv("DISPLAY");
  xvfb->signal_tree(SIGKILL);
  (void)xvfb->wait();
  EXPECT_EQ(outcome, R"(headed {"result":2})");
}

}  // namespace
}  // namespace kestovan::runtime::browser
