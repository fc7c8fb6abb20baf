#include "kestovan/base/websocket_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "support/async.hpp"
#include "support/http_server.hpp"

namespace kestovan::base {
namespace {

namespace asio = boost::asio;

// A WebSocket peer on loopback answering every text message: "big" with 2 KiB, "bye" with a
// close, anything else with itself.
class EchoPeer {
 public:
  EchoPeer() {
    server_.on_websocket("/gw", {.on_frame = [](test::WsTestConnection& ws, const test::WsFrame& frame) {
                           if (frame.data == "bye") {
                             ws.close(1000, "done");
                           } else {
                             ws.send_text(frame.data == "big" ? std::string(2048, 'x') : frame.data);
                           }
                         }});
  }
  std::string url() const { return server_.ws_url() + "/gw?v=10"; }
  std::vector<std::string> upgrades() const {
    std::vector<std::string> out;
    for (const auto& ws : server_.websockets())
      out.push_back(ws->upgrade().target + " " + ws->upgrade().header("Authorization").value_or(""));
    return out;
  }
  test::HttpTestServer& server() { return server_; }

 private:
  test::HttpTestServer server_;
};

TEST(WebSocketClient, UpgradesWithHeadersEchoesAndEndsOnAClose) {
  EchoPeer peer;
  auto session = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    WebSocketOptions options;
    options.headers = {{"Authorization", "Bot abc", true}};
    auto ws = co_await WebSocketClient::connect(peer.url(), options);
    if (!ws) co_return std::vector<std::string>{"connect failed: " + ws.error().message};
    for (const char* m : {"hello", "bye"}) {
      std::string text = m;
      auto sent = co_await ws->send_text(std::move(text));
      if (!sent) seen.push_back(sent.error().message);
      auto got = co_await ws->receive();
      if (!got) {
        seen.push_back("error " + got.error().message);
      } else if (!*got) {
        seen.push_back("closed");
      } else {
        seen.push_back((*got)->data);
      }
    }
    co_return seen;
  };
  EXPECT_EQ(test::run(session()), (std::vector<std::string>{"hello", "closed"}));
  EXPECT_EQ(peer.upgrades(), (std::vector<std::string>{"/gw?v=10 Bot abc"}));
  ASSERT_EQ(peer.server().websockets().size(), 1u);
  EXPECT_TRUE(peer.server().websockets()[0]->wait_closed(std::chrono::seconds(10)));
}

TEST(WebSocketClient, ServerFramesArriveInOrderAndAPathWithoutARouteIsRefused) {
  EchoPeer peer;
  peer.server().on_websocket("/push*", {.on_open = [](test::WsTestConnection& ws) {
                               ws.send_text("one");
                               ws.send_binary(std::string(70'000, 'b'));
                               ws.send_ping("p");
                               ws.send_text("three");
                             }});
  peer.server().replace("GET", "/closed", test::ScriptedResponse::text(403, "no"));
  auto session = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto ws = co_await WebSocketClient::connect(peer.server().ws_url() + "/push/x");
    if (!ws) co_return std::vector<std::string>{"connect failed: " + ws.error().message};
    for (int i = 0; i < 3; ++i) {
      auto got = co_await ws->receive();
      if (!got || !*got) co_return seen;
      seen.push_back(((*got)->binary ? "bin:" : "text:") + std::to_string((*got)->data.size()));
    }
    co_await ws->close();
    auto refused = co_await WebSocketClient::connect(peer.server().ws_url() + "/closed");
    seen.push_back(refused ? "connected" : "refused");
    co_return seen;
  };
  EXPECT_EQ(test::run(session()), (std::vector<std::string>{"text:3", "bin:70000", "text:5", "refused"}));
  auto sessions = peer.server().websockets();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0]->wait_closed(std::chrono::seconds(10)));
  EXPECT_EQ(sessions[0]->close_code(), 1000);
  EXPECT_FALSE(sessions[0]->send_text("late"));
}

TEST(WebSocketClient, AMessageOverTheCapFailsAndBadUrlsAreRefused) {
  EchoPeer peer;
  auto session = [&]() -> asio::awaitable<std::string> {
    WebSocketOptions options;
    options.max_message_bytes = 1024;
    auto ws = co_await WebSocketClient::connect(peer.url(), options);
    if (!ws) co_return "connect failed: " + ws.error().message;
    std::string big = "big";
    auto sent = co_await ws->send_text(std::move(big));
    auto got = co_await ws->receive();
    co_return got ? std::string("no error") : got.error().message;
  };
  EXPECT_EQ(test::run(session()), "websocket message over the size limit");

  auto refused = [](std::string url) -> asio::awaitable<std::string> {
    auto ws = co_await WebSocketClient::connect(std::move(url));
    co_return ws ? std::string("connected") : ws.error().message;
  };
  EXPECT_EQ(test::run(refused("ftp://127.0.0.1/x")), "unsupported WebSocket URL scheme: ftp");
  EXPECT_EQ(test::run(refused("not a url")), "invalid WebSocket URL");
  EXPECT_TRUE(test::run(refused("ws://127.0.0.1:1/")).starts_with("connect: "));
}

}  // namespace
}  // namespace kestovan::base
