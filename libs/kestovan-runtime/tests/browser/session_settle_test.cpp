// A click's answer describes the page its navigation led to, however long that navigation takes
// to commit: a scripted DevTools peer commits it well after the short settling window.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "browser/session.hpp"
#include "support/async.hpp"
#include "support/http_server.hpp"

namespace kestovan::runtime::browser {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

asio::awaitable<void> settle_test_no_op() { co_return; }

// A page whose link click starts a navigation that commits `commit_after` later.
struct SlowNavigationPeer {
  test::HttpTestServer server;
  std::atomic<bool> committed{false};
  std::mutex mu;
  std::vector<std::thread> committers;

  explicit SlowNavigationPeer(std::chrono::milliseconds commit_after) {
    server.on_websocket("/devtools/page/1", test::WebSocketRoute{
        .on_frame = [this, commit_after](test::WsTestConnection& ws, const test::WsFrame& frame) {
          auto m = json::parse(frame.data);
          const auto id = m["id"];
          const std::string expr = m["params"].value("expression", std::string());
          json value;
          if (expr == "document.readyState") {
            value = "complete";
          } else if (expr.starts_with("JSON.stringify({title")) {
            value = json{{"title", committed ? "after" : "before"}, {"url", "http://x/"}}.dump();
          } else if (expr.find("go-next") != std::string::npos) {
            value = R"({"success":true,"tag":"A"})";
            // A frame inside the page navigates at once: not the page's own navigation.
            ws.send_text(R"({"method":"Page.frameNavigated","params":{"frame":{"id":"child","parentId":"main"}}})");
            ws.send_text(R"({"method":"Page.frameStartedLoading","params":{"frameId":"main"}})");
            std::lock_guard lock(mu);
            committers.emplace_back([this, commit_after] {
              std::this_thread::sleep_for(commit_after);  // the slow page itself, not a wait of the test
              committed = true;
              server.websockets().back()->send_text(R"({"method":"Page.frameNavigated","params":{"frame":{"id":"main"}}})");
            });
          } else {
            value = "{}";
          }
          ws.send_text(json{{"id", id}, {"result", {{"result", {{"type", "string"}, {"value", value}}}}}}.dump());
        }});
  }
  ~SlowNavigationPeer() {
    std::lock_guard lock(mu);
    for (auto& t : committers) t.join();
  }
};

TEST(BrowserSessionSettling, AClickAwaitsTheNavigationItStarted_AndOnlyBrieflyWhenItStartedNone) {
  SlowNavigationPeer peer(std::chrono::milliseconds(1500));
  struct Outcome {
    std::string title_after_link, title_after_button;
    std::chrono::milliseconds button_took{0};
  };
  auto outcome = test::run([&]() -> asio::awaitable<Outcome> {
    auto events = std::make_shared<PageLoadEvents>();
    events->set_main_frame("main");
    CdpConnection::EventHandler observe = [events](json e, CdpSender) {
      events->observe(e);
      return settle_test_no_op();
    };
    auto cdp = co_await CdpConnection::connect(peer.server.ws_url() + "/devtools/page/1", {}, observe);
    Outcome out;
    if (!cdp) co_return out;
    BrowserSession session(std::nullopt, std::move(*cdp), BrowserMode::Headless);
    session.load_events = events;
    BrowserCommand link{std::in_place_type<Click>, "#go-next"};
    auto r = co_await session.execute(std::move(link));
    if (r.data) out.title_after_link = r.data->value("title", "");
    const auto begun = std::chrono::steady_clock::now();
    BrowserCommand button{std::in_place_type<Click>, "#stay"};
    auto r2 = co_await session.execute(std::move(button));
    out.button_took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    if (r2.data) out.title_after_button = r2.data->value("title", "");
    co_return out;
  }());
  EXPECT_EQ(outcome.title_after_link, "after");
  EXPECT_EQ(outcome.title_after_button, "after");
  EXPECT_LT(outcome.button_took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace kestovan::runtime::browser
