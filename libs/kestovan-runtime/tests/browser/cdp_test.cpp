// The DevTools connection against a scripted WebSocket peer.

#include "browser/cdp.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "support/async.hpp"
#include "support/http_server.hpp"

namespace kestovan::runtime::browser {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

CdpOptions quick() {
  CdpOptions o;
  o.command_timeout = std::chrono::milliseconds(300);
  o.connect_timeout = std::chrono::milliseconds(1000);
  return o;
}

TEST(CdpConnection, MatchesRepliesById_InAnyOrder_DropsEventsAndReportsErrors) {
  test::HttpTestServer server;
  // Replies come back in reverse order, with an event and junk in between.
  server.on_websocket("/devtools/page/1", test::WebSocketRoute{
      .on_frame = [](test::WsTestConnection& ws, const test::WsFrame&) {
        auto frames = ws.received();
        if (frames.size() < 2) return;
        ws.send_text(R"({"method":"Page.loadEventFired","params":{}})");
        ws.send_text("not json");
        for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
          auto m = json::parse(it->data);
          const auto id = m["id"].get<std::uint64_t>();
          if (m["method"] == "Bad.method")
            ws.send_text(json{{"id", id}, {"error", {{"code", -32601}, {"message", "'Bad.method' wasn't found"}}}}.dump());
          else if (m["method"] == "Runtime.evaluate")
            ws.send_text(json{{"id", id}, {"result", {{"result", {{"type", "number"}, {"value", 2}}}}}}.dump());
        }
      }});
  auto results = test::run([&]() -> asio::awaitable<std::vector<CdpResult>> {
    CdpOptions o = quick();
    o.command_timeout = std::chrono::seconds(5);
    auto c = co_await CdpConnection::connect(server.ws_url() + "/devtools/page/1", o);
    EXPECT_TRUE(c.has_value());
    auto ex = co_await asio::this_coro::executor;
    auto out = std::make_shared<std::vector<CdpResult>>(2, CdpResult(nullptr));
    auto done = std::make_shared<asio::steady_timer>(ex, std::chrono::steady_clock::time_point::max());
    auto left = std::make_shared<int>(2);
    const CdpConnection* conn = &*c;
    auto one = [conn, out, done, left](int slot, std::string method, json params) -> asio::awaitable<void> {
      (*out)[static_cast<std::size_t>(slot)] = co_await conn->send(std::move(method), std::move(params));
      if (--*left == 0) done->cancel();
    };
    asio::co_spawn(ex, one(0, "Runtime.evaluate", json{{"expression", "1 + 1"}}), asio::detached);
    asio::co_spawn(ex, one(1, "Bad.method", json::object()), asio::detached);
    boost::system::error_code ec;
    co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if ((*out)[0]) (*out)[0] = CdpResult((*out)[0]->value("result", json::object()).value("value", json()));
    co_return *out;
  }());
  ASSERT_TRUE(results[0].has_value());
  EXPECT_EQ(*results[0], json(2));
  ASSERT_FALSE(results[1].has_value());
  EXPECT_EQ(results[1].error(), "'Bad.method' wasn't found");
  auto frames = server.websockets().at(0)->received();
  ASSERT_EQ(frames.size(), 2u);
  // Ids count from 1; the envelope's members are in key order.
  std::set<std::uint64_t> ids;
  for (const auto& f : frames) {
    EXPECT_TRUE(f.data.starts_with("{\"id\":")) << f.data;
    ids.insert(json::parse(f.data)["id"].get<std::uint64_t>());
  }
  EXPECT_EQ(ids, (std::set<std::uint64_t>{1, 2}));
  // The evaluation's parameters in key order.
  auto evaluated = test::run([&]() -> asio::awaitable<std::string> {
    auto conn = co_await CdpConnection::connect(server.ws_url() + "/devtools/page/1", quick());
    auto r = co_await conn->run_js("1 + 1");
    co_return r ? std::string("?") : r.error();
  }());
  EXPECT_EQ(evaluated, "CDP command timed out");  // a lone command gets no reply from this peer
  auto last = server.websockets().back()->received();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].data,
            R"({"id":1,"method":"Runtime.evaluate","params":{"awaitPromise":true,"expression":"1 + 1","returnByValue":true}})");
}

TEST(CdpConnection, ReplyForms_ErrorNullThrownValueAndForeignIds) {
  struct Case {
    std::string reply;  // with ID for the command's id
    std::optional<json> value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"id":ID,"error":null})", std::nullopt, "CDP error"},
      {R"({"id":ID,"error":{"code":1},"result":{}})", std::nullopt, "CDP error"},
      {R"({"id":ID})", json(nullptr), ""},
      {R"({"id":ID,"result":{"result":{"type":"undefined"}}})", json(nullptr), ""},
      {R"({"id":ID,"result":{"result":{},"exceptionDetails":{"text":"Uncaught","exception":{"description":"Error: boom\n at x"}}}})",
       std::nullopt, "JS error: Uncaught Error: boom"},
      {R"({"id":ID,"result":{"result":{"value":"v"},"exceptionDetails":{"lineNumber":1}}})", json("v"), ""},
      {R"({"id":"ID"})", std::nullopt, "CDP command timed out"},
      {R"({"id":-1})", std::nullopt, "CDP command timed out"},
  };
  for (const auto& c : cases) {
    test::HttpTestServer server;
    server.on_websocket("/p", test::WebSocketRoute{.on_frame = [&](test::WsTestConnection& ws, const test::WsFrame& f) {
      auto id = json::parse(f.data)["id"].get<std::uint64_t>();
      std::string r = c.reply;
      if (auto at = r.find("ID"); at != std::string::npos) r.replace(at, 2, std::to_string(id));
      ws.send_text(r);
    }});
    auto got = test::run([&]() -> asio::awaitable<CdpResult> {
      auto conn = co_await CdpConnection::connect(server.ws_url() + "/p", quick());
      if (!conn) co_return std::unexpected(conn.error());
      auto r = co_await conn->run_js("x");
      co_return r;
    }());
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << c.reply << " -> " << got.error();
      EXPECT_EQ(*got, *c.value) << c.reply;
    } else {
      ASSERT_FALSE(got.has_value()) << c.reply;
      EXPECT_EQ(got.error(), c.error) << c.reply;
    }
  }
}

TEST(CdpConnection, LostConnectionFailsWaitingCalls_AndConnectErrorsAreWorded) {
  test::HttpTestServer server;
  server.on_websocket("/drop", test::WebSocketRoute{.on_frame = [](test::WsTestConnection& ws, const test::WsFrame&) {
    ws.drop();
  }});
  // A message over the size cap fails the connection like a drop.
  server.on_websocket("/big", test::WebSocketRoute{.on_frame = [](test::WsTestConnection& ws, const test::WsFrame&) {
    ws.send_text(std::string(4096, 'x'));
  }});
  CdpOptions slow = quick();
  slow.command_timeout = std::chrono::seconds(20);  // the failure must not wait for it
  slow.max_message_bytes = 1024;
  for (const char* path : {"/drop", "/big"}) {
    const auto started = std::chrono::steady_clock::now();
    auto r = test::run([&]() -> asio::awaitable<CdpResult> {
      auto conn = co_await CdpConnection::connect(server.ws_url() + path, slow);
      if (!conn) co_return std::unexpected(conn.error());
      auto first = co_await conn->run_js("x");
      auto again = co_await conn->run_js("y");  // after the loss: at once
      EXPECT_FALSE(again.has_value());
      co_return first;
    }());
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error(), "CDP response channel closed") << path;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << path;
  }
  // Nothing listens: a failure, not the time-out text.
  auto refused = test::run([]() -> asio::awaitable<std::string> {
    auto c = co_await CdpConnection::connect("ws://127.0.0.1:1/devtools/page/x", quick());
    co_return c ? std::string("connected") : c.error();
  }());
  EXPECT_TRUE(refused.starts_with("CDP WebSocket connect failed: ")) << refused;
}

TEST(CdpConnection, SilentPeerTimesOutAndALateReplyIsDropped) {
  test::HttpTestServer server;
  std::atomic<int> seen{0};
  server.on_websocket("/slow", test::WebSocketRoute{.on_frame = [&](test::WsTestConnection& ws, const test::WsFrame& f) {
    const int n = ++seen;
    auto id = json::parse(f.data)["id"].get<std::uint64_t>();
    // The first command is answered only together with the second.
    if (n == 2) {
      ws.send_text(json{{"id", id - 1}, {"result", {{"result", {{"value", "late"}}}}}}.dump());
      ws.send_text(json{{"id", id}, {"result", {{"result", {{"value", "second"}}}}}}.dump());
    }
  }});
  auto r = test::run([&]() -> asio::awaitable<std::pair<CdpResult, CdpResult>> {
    auto conn = co_await CdpConnection::connect(server.ws_url() + "/slow", quick());
    auto a = co_await conn->run_js("a");
    auto b = co_await conn->run_js("b");
    co_return std::pair{a, b};
  }());
  ASSERT_FALSE(r.first.has_value());
  EXPECT_EQ(r.first.error(), "CDP command timed out");
  ASSERT_TRUE(r.second.has_value());
  EXPECT_EQ(*r.second, json("second"));
}

}  // namespace
}  // namespace kestovan::runtime::browser
