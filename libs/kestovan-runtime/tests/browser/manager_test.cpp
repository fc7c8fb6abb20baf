// The per-agent session map with pages that stand in for browsers.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <thread>

#include "support/async.hpp"
#include "kestovan/runtime/browser/browser.hpp"

namespace kestovan::runtime::browser {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

struct Counters {
  std::atomic<int> opened{0};
  std::atomic<int> alive{0};
  std::atomic<int> running{0};
  std::atomic<int> max_running_per_page{0};
};

class StandInPage final : public BrowserPage {
 public:
  StandInPage(BrowserMode m, Counters& c) : mode_(m), c_(c) { ++c_.alive; }
  ~StandInPage() override { --c_.alive; }
  BrowserMode mode() const override { return mode_; }
  asio::awaitable<BrowserResponse> execute(BrowserCommand command) override {
    const int now = ++mine_;
    int seen = c_.max_running_per_page.load();
    while (now > seen && !c_.max_running_per_page.compare_exchange_weak(seen, now)) {
    }
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    --mine_;
    if (std::holds_alternative<RunJs>(command)) co_return BrowserResponse::fail("JS execution failed: x.");
    co_return BrowserResponse::ok(json{{"title", "T"}, {"url", "http://x/"}, {"content", "c"}});
  }

 private:
  BrowserMode mode_;
  Counters& c_;
  std::atomic<int> mine_{0};
};

SessionOpener stand_in_opener(Counters& c, std::chrono::milliseconds delay = std::chrono::milliseconds(30)) {
  return [&c, delay](const types::BrowserConfig&, BrowserMode mode,
                     std::vector<std::string>) -> asio::awaitable<std::expected<std::unique_ptr<BrowserPage>, std::string>> {
    ++c.opened;
    asio::steady_timer t(co_await asio::this_coro::executor, delay);
    co_await t.async_wait(asio::use_awaitable);
    co_return std::unique_ptr<BrowserPage>(std::make_unique<StandInPage>(mode, c));
  };
}

// Runs the coroutines at once on a pool of threads and waits for all of them.
template <class T>
std::vector<T> run_parallel(std::vector<asio::awaitable<T>> tasks) {
  asio::io_context ctx;
  std::vector<std::future<T>> futures;
  for (auto& t : tasks) futures.push_back(kestovan::test::spawn_future(ctx, std::move(t)));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ctx.run(); });
  for (auto& th : threads) th.join();
  std::vector<T> out;
  for (auto& f : futures) out.push_back(f.get());
  return out;
}

asio::awaitable<std::string> navigate_as(BrowserManager& m, std::string agent) {
  BrowserCommand cmd{std::in_place_type<Navigate>, "http://x/"};
  auto r = co_await m.send_command(agent, std::move(cmd), std::nullopt);
  co_return r ? std::string("ok") : r.error();
}

TEST(BrowserManager, LimitHoldsUnderConcurrentFirstCalls_OneBrowserPerAgent_OneCommandAtATime) {
  Counters c;
  types::BrowserConfig cfg;
  cfg.max_sessions = 2;
  BrowserManager m(cfg, {}, stand_in_opener(c));
  std::vector<asio::awaitable<std::string>> tasks;
  for (const char* agent : {"a", "a", "a", "b", "b", "c", "d", "a"}) tasks.push_back(navigate_as(m, agent));
  auto results = run_parallel(std::move(tasks));
  int refused = 0;
  for (const auto& r : results) {
    if (r == "ok") continue;
    ++refused;
    EXPECT_EQ(r, "Maximum browser sessions reached (2). Close an existing session first.");
  }
  EXPECT_EQ(m.session_count(), 2u);
  EXPECT_EQ(c.opened.load(), 2);  // never a second browser for one agent, never a third session
  EXPECT_GE(refused, 1);
  EXPECT_EQ(c.max_running_per_page.load(), 1);
  m.close_all();
  EXPECT_EQ(c.alive.load(), 0);
}

TEST(BrowserManager, ModeSwitchReplacesTheSession_ModeParsingAndDefaults) {
  Counters c;
  BrowserManager m(types::BrowserConfig{}, {}, stand_in_opener(c, std::chrono::milliseconds(1)));
  test::run([&]() -> asio::awaitable<void> {
    BrowserCommand nav{std::in_place_type<Navigate>, "http://x/"};
    auto r = co_await m.send_command("a", std::move(nav), BrowserMode::Headed);
    EXPECT_TRUE(r && r->success);
    auto mode = co_await m.session_mode("a");
    EXPECT_EQ(mode, BrowserMode::Headed);
    // No mode: the running session, whatever its mode.
    BrowserCommand read{std::in_place_type<ReadPage>};
    r = co_await m.send_command("a", std::move(read), std::nullopt);
    EXPECT_EQ(c.opened.load(), 1);
    auto ensured = co_await m.ensure_mode("a", BrowserMode::Headless);
    EXPECT_EQ(ensured, BrowserMode::Headless);
    EXPECT_EQ(c.opened.load(), 2);
    EXPECT_EQ(c.alive.load(), 1);  // the headed one is gone
    auto none = co_await m.session_mode("nobody");
    EXPECT_FALSE(none.has_value());
    EXPECT_FALSE(m.has_session("nobody"));
  }());

  struct ModeCase {
    std::string text;
    std::optional<BrowserMode> mode;
  };
  for (const auto& [text, mode] : std::vector<ModeCase>{{" Headed ", BrowserMode::Headed},
                                                        {"GUI", BrowserMode::Headed},
                                                        {"USER_CHROME", BrowserMode::Attach},
                                                        {"   ", BrowserMode::Headless},
                                                        {"", BrowserMode::Headless},
                                                        {"chrome", std::nullopt},
                                                        {"head less", std::nullopt}})
    EXPECT_EQ(parse_mode(text), mode) << text;
  EXPECT_EQ(parse_mode_arg(json{{"mode", "  "}}).value(), std::nullopt);
  EXPECT_EQ(parse_mode_arg(json{{"mode", 5}}).value(), std::nullopt);
  EXPECT_EQ(parse_mode_arg(json::array()).value(), std::nullopt);
  EXPECT_EQ(parse_mode_arg(json{{"mode", " Attach "}}).value(), BrowserMode::Attach);
  EXPECT_EQ(parse_mode_arg(json{{"mode", "Fo\"o"}}).error(),
            R"(Invalid browser mode: "Fo\"o". Use one of "headless", "headed", "attach".)");

  types::BrowserConfig cfg;
  cfg.default_mode = "auto";
  cfg.headless = false;
  EXPECT_EQ(BrowserManager(cfg, {}, stand_in_opener(c)).effective_default_mode(), BrowserMode::Headed);
  cfg.default_mode = "";
  EXPECT_EQ(BrowserManager(cfg, {}, stand_in_opener(c)).effective_default_mode(), BrowserMode::Headless);
}

TEST(BrowserManager, IdleSessionsExpireOnTheInjectedClock) {
  Counters c;
  types::BrowserConfig cfg;
  cfg.idle_timeout_secs = 300;
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  auto clock = [now] {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(now->load()));
  };
  BrowserManager m(cfg, {}, stand_in_opener(c, std::chrono::milliseconds(1)), clock);
  auto tick = [&](std::chrono::seconds s) {
    now->fetch_add(std::chrono::duration_cast<std::chrono::steady_clock::duration>(s).count());
  };
  test::run(navigate_as(m, "a"));
  test::run(navigate_as(m, "b"));
  tick(std::chrono::seconds(200));
  test::run(navigate_as(m, "b"));  // b is used again
  tick(std::chrono::seconds(200));
  EXPECT_EQ(m.close_idle_sessions(), 1u);
  EXPECT_FALSE(m.has_session("a"));
  EXPECT_TRUE(m.has_session("b"));
  EXPECT_EQ(c.alive.load(), 1);
  // Closing twice is harmless.
  m.close_session("b");
  m.close_session("b");
  EXPECT_EQ(c.alive.load(), 0);
}

TEST(BrowserTools, InputChecksComeBeforeTheManager) {
  Counters c;
  BrowserManager m(types::BrowserConfig{}, {}, stand_in_opener(c, std::chrono::milliseconds(1)));
  struct Case {
    ToolAwait (*tool)(const json&, BrowserManager&, const std::string&);
    json input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {&tool_browser_navigate, json{{"url", 5}}, "Missing 'url' parameter"},
      {&tool_browser_navigate, json{{"url", "ftp://x"}, {"mode", "bad"}}, "Only http:// and https:// URLs are allowed"},
      {&tool_browser_navigate, json{{"url", "http://localhost/"}}, "SSRF blocked: localhost is a restricted hostname"},
      {&tool_browser_navigate, json{{"url", "http://93.184.215.14/"}, {"mode", "fast"}},
       R"(Invalid browser mode: "fast". Use one of "headless", "headed", "attach".)"},
      {&tool_browser_click, json{{"selector", 5}}, "Missing 'selector' parameter"},
      {&tool_browser_type, json::object(), "Missing 'selector' parameter"},
      {&tool_browser_type, json{{"selector", "x"}}, "Missing 'text' parameter"},
      {&tool_browser_fill, json{{"value", "v"}},
       "Missing 'field' parameter (name, label, placeholder, testId, or CSS selector)"},
      {&tool_browser_fill, json{{"field", "f"}}, "Missing 'value' parameter"},
      {&tool_browser_run_js, json::object(), "Missing 'expression' parameter"},
      {&tool_browser_session_start, json{{"mode", "nope"}},
       R"(Invalid browser mode: "nope". Use one of "headless", "headed", "attach".)"},
  };
  for (const auto& k : cases) {
    auto r = test::run(k.tool(k.input, m, "a"));
    ASSERT_FALSE(r.has_value()) << k.input.dump();
    EXPECT_EQ(r.error(), k.error) << k.input.dump();
  }
  EXPECT_EQ(c.opened.load(), 0);
  // A failed command's own text comes back; the status never opens a session.
  auto js = test::run(tool_browser_run_js(json{{"expression", "x"}}, m, "a"));
  EXPECT_EQ(js.error(), "JS execution failed: x.");
  auto st = json::parse(test::run(tool_browser_session_status(json::object(), m, "a")).value());
  EXPECT_EQ(st["active_mode"], "headless");
  EXPECT_EQ(st["default_mode"], "headless");
  EXPECT_EQ(json::parse(test::run(tool_browser_session_status(json::object(), m, "default")).value())["agent_id"],
            "default");
  EXPECT_EQ(st["attach_port"], 9222);
  EXPECT_EQ(test::run(tool_browser_close(json::object(), m, "a")).value(), "Browser session closed.");
  auto after = json::parse(test::run(tool_browser_session_status(json::object(), m, "a")).value());
  EXPECT_EQ(after["active_mode"], "none");
}

}  // namespace
}  // namespace kestovan::runtime::browser
