#include "kestovan/base/websocket_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <thread>

#include "support/async.hpp"

namespace kestovan::base {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A WebSocket peer on loopback: it records each upgrade's Authorization header and answers
// every text message: "big" with 2 KiB, "bye" with a close, anything else with itself.
class EchoPeer {
 public:
  EchoPeer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoPeer() {
    io_.stop();
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/gw?v=10"; }
  std::vector<std::string> upgrades() const {
    std::lock_guard lock(mu_);
    return upgrades_;
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    websocket::stream<tcp::socket> ws(std::move(socket));
    beast::flat_buffer buf;
    beast::http::request<beast::http::string_body> req;
    auto [rec, rn] = co_await beast::http::async_read(ws.next_layer(), buf, req, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    {
      std::lock_guard lock(mu_);
      upgrades_.push_back(std::string(req.target()) + " " + std::string(req[beast::http::field::authorization]));
    }
    auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    for (;;) {
      beast::flat_buffer in;
      auto [ec, n] = co_await ws.async_read(in, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string text = beast::buffers_to_string(in.data());
      if (text == "bye") {
        auto closed = co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
        (void)closed;
        co_return;
      }
      std::string answer = text == "big" ? std::string(2048, 'x') : text;
      auto [wec, wn] = co_await ws.async_write(asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> upgrades_;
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
