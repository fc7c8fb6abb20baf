// The server core over real loopback sockets with services of the tests' own: keep-alive,
// the peer address, bodies read on demand, streamed answers and the upgrade hand-over.

#include "kestovan/api/server/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "api_fixture.hpp"
#include "kestovan/api/server/upgrade.hpp"
#include "kestovan/base/io_pool.hpp"

namespace kestovan::api {
namespace {

namespace asio = boost::asio;
using test::ClientRequest;
using test::HttpClient;

// A server on its own threads with the given service.
class ServerHarness {
 public:
  explicit ServerHarness(Service service, std::string listen = "127.0.0.1", ServerOptions options = {}) {
    server_ = *HttpServer::bind(io_.get_executor(), SocketAddress{asio::ip::make_address(listen), 0}, options);
    server_->start(std::move(service));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ServerHarness() {
    server_->stop();
    test::eventually([this] { return server_->connection_count() == 0; });
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return server_->local_address().port; }
  HttpServer& server() { return *server_; }

 private:
  asio::io_context io_;
  std::shared_ptr<HttpServer> server_;
  std::vector<std::thread> threads_;
};

Service echo_service() {
  return [](Request& req) -> asio::awaitable<Response> {
    auto body = co_await read_body(req);
    if (!body) co_return std::move(body.error());
    nlohmann::json j = {{"method", req.method},
                        {"target", req.target},
                        {"path", std::string(req.path())},
                        {"peer", req.peer ? req.peer->ip.to_string() : ""},
                        {"body_size", body->size()}};
    co_return Response::json(200, j.dump());
  };
}

TEST(HttpServer, KeepAliveServesManyRequestsOnOneConnectionWithThePeerAddress) {
  ServerHarness h(echo_service());
  HttpClient c("127.0.0.1", h.port());
  for (int i = 0; i < 3; ++i) {
    auto r = c.get("/x/" + std::to_string(i) + "?q=1");
    ASSERT_EQ(r.status, 200u);
    auto j = r.json();
    EXPECT_EQ(j["path"], "/x/" + std::to_string(i));
    EXPECT_EQ(j["target"], "/x/" + std::to_string(i) + "?q=1");
    EXPECT_EQ(j["peer"], "127.0.0.1");
  }
  EXPECT_EQ(h.server().connection_count(), 1u);
}

TEST(HttpServer, DualStackListenerSeesIpv4ClientsInMappedForm) {
  ServerHarness h(echo_service(), "::");
  HttpClient v4("127.0.0.1", h.port());
  EXPECT_EQ(v4.get("/").json()["peer"], "::ffff:127.0.0.1");
  HttpClient v6("::1", h.port());
  EXPECT_EQ(v6.get("/").json()["peer"], "::1");
}

TEST(HttpServer, BodiesArriveSizedOrChunkedAndAnUnreadBodyIsSkipped) {
  std::atomic<int> calls{0};
  Service svc = [&](Request& req) -> asio::awaitable<Response> {
    ++calls;
    if (req.path() == "/ignore") co_return Response::text(200, "ignored");
    auto body = co_await read_body(req);
    if (!body) co_return std::move(body.error());
    co_return Response::text(200, *body);
  };
  ServerHarness h(svc);
  HttpClient c("127.0.0.1", h.port());
  auto chunked = c.raw(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.body, "hello world");
  // The handler never reads this body; the connection stays usable for the next request.
  auto skipped = c.send({"POST", "/ignore", {}, std::string(1000, 'x')});
  EXPECT_EQ(skipped.body, "ignored");
  EXPECT_EQ(c.send({"POST", "/echo", {}, "after"}).body, "after");
  EXPECT_EQ(calls.load(), 3);
}

TEST(HttpServer, ExpectContinueIsAnsweredOnlyWhenTheHandlerReadsTheBody) {
  Service svc = [](Request& req) -> asio::awaitable<Response> {
    if (req.path() == "/refuse") co_return Response::text(401, "no");
    auto body = co_await read_body(req);
    co_return Response::text(200, body ? *body : "error");
  };
  ServerHarness h(svc);
  {
    HttpClient c("127.0.0.1", h.port());
    c.write("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    auto interim = c.read_response();
    EXPECT_EQ(interim.status, 100u);
    c.write("data");
    EXPECT_EQ(c.read_response().body, "data");
  }
  {
    // Refused before the body: the client has not sent it, so the connection is closed.
    HttpClient c("127.0.0.1", h.port());
    auto r = c.raw("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(c.closed_by_peer());
  }
}

TEST(HttpServer, HeadAnswersCarryTheLengthButNoBody) {
  Service svc = [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "0123456789"); };
  ServerHarness h(svc);
  HttpClient c("127.0.0.1", h.port());
  auto r = c.send({"HEAD", "/", {}, {}});
  EXPECT_EQ(r.header("content-length"), "10");
  EXPECT_EQ(r.body, "");
  // The next answer on the same connection is intact: no stray body bytes were sent.
  EXPECT_EQ(c.get("/").body, "0123456789");
}

TEST(HttpServer, BrokenRequestsGetFourHundredAndOversizedHeadersFourThirtyOne) {
  ServerHarness h(echo_service());
  {
    HttpClient c("127.0.0.1", h.port());
    EXPECT_EQ(c.raw("NOT A REQUEST\r\n\r\n").status, 400u);
  }
  {
    HttpClient c("127.0.0.1", h.port());
    auto r = c.raw("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n");
    EXPECT_EQ(r.status, 431u);
  }
}

TEST(HttpServer, ResponseHeadersWithLineBreaksAreDropped) {
  Service svc = [](Request&) -> asio::awaitable<Response> {
    Response r = Response::text(200, "ok");
    r.headers.add("x-good", "1");
    r.headers.add("x-evil", "a\r\nset-cookie: stolen=1");
    // A lone CR, LF or NUL at each kind of place: a whole word in, a later word, the tail.
    r.headers.add("x-bad-1", "0123456\r89abcdef");
    r.headers.add("x-bad-2", "0123456789abcdef\n");
    r.headers.add("x-bad-3", std::string("0123456789ab\0def", 16));
    r.headers.add("x-bad-4", "\r");
    r.headers.add(std::string("x-bad\n5"), "1");
    r.headers.add("x-good-2", "01234567\t9abcdef\t");
    co_return r;
  };
  ServerHarness h(svc);
  auto r = test::get(h.port(), "/");
  EXPECT_EQ(r.header("x-good"), "1");
  EXPECT_FALSE(r.header("x-evil"));
  EXPECT_FALSE(r.header("set-cookie"));
  for (const char* name : {"x-bad-1", "x-bad-2", "x-bad-3", "x-bad-4", "x-bad"}) EXPECT_FALSE(r.header(name)) << name;
  EXPECT_TRUE(r.header("x-good-2"));
}

class CountingStream final : public ResponseStream {
 public:
  explicit CountingStream(int n, std::atomic<bool>* done) : n_(n), done_(done) {}
  ~CountingStream() override { done_->store(true); }
  asio::awaitable<std::optional<std::string>> next() override {
    if (i_ >= n_) co_return std::nullopt;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
    co_return "event: n\ndata: " + std::to_string(i_++) + "\n\n";
  }

 private:
  int n_;
  int i_ = 0;
  std::atomic<bool>* done_;
};

TEST(HttpServer, StreamedAnswersAreSentChunkedPieceByPiece) {
  std::atomic<bool> done{false};
  Service svc = [&](Request&) -> asio::awaitable<Response> {
    Response r;
    r.headers.add("content-type", "text/event-stream");
    r.stream = std::make_shared<CountingStream>(3, &done);
    co_return r;
  };
  ServerHarness h(svc);
  HttpClient c("127.0.0.1", h.port());
  auto r = c.get("/stream");
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.body, "event: n\ndata: 0\n\nevent: n\ndata: 1\n\nevent: n\ndata: 2\n\n");
  EXPECT_TRUE(test::eventually([&] { return done.load(); }));
  EXPECT_EQ(c.get("/stream").status, 200u);  // keep-alive after a stream
}

TEST(HttpServer, AStreamStopsBeingReadOnceTheClientHasGone) {
  std::atomic<bool> done{false};
  Service svc = [&](Request&) -> asio::awaitable<Response> {
    Response r;
    r.stream = std::make_shared<CountingStream>(1'000'000, &done);
    co_return r;
  };
  ServerHarness h(svc);
  {
    HttpClient c("127.0.0.1", h.port());
    c.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  EXPECT_TRUE(test::eventually([&] { return done.load(); }, std::chrono::milliseconds(5000)));
}

TEST(HttpServer, AnUpgradeHandsTheSocketWithTheBufferedBytesToTheHandler) {
  Service svc = [](Request& req) -> asio::awaitable<Response> {
    Response r;
    std::string path(req.path());
    r.upgrade = [path](std::shared_ptr<UpgradedConnection> conn) -> asio::awaitable<void> {
      std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
      co_await asio::async_write(conn->socket, asio::buffer(reply), asio::use_awaitable);
      std::string line = path + "|" + conn->buffered + "|";
      char buf[5];
      co_await asio::async_read(conn->socket, asio::buffer(buf), asio::use_awaitable);
      line.append(buf, 5);
      co_await asio::async_write(conn->socket, asio::buffer(line), asio::use_awaitable);
    };
    co_return r;
  };
  ServerHarness h(svc);
  HttpClient c("127.0.0.1", h.port());
  // Bytes sent right behind the request header reach the handler first.
  c.write("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nearly");
  auto r = c.read_response(true);
  EXPECT_EQ(r.status, 101u);
  c.write("hello");
  EXPECT_EQ(c.read_exact(15), "/ws|early|hello");
  EXPECT_EQ(h.server().connection_count(), 0u);  // no longer the server's connection
}

TEST(HttpServer, StalledClientsRunIntoTheReadTimeLimit) {
  ServerOptions options;
  options.read_timeout = std::chrono::seconds(1);
  options.idle_timeout = std::chrono::seconds(1);
  ServerHarness h(echo_service(), "127.0.0.1", options);
  HttpClient idle("127.0.0.1", h.port());  // sends nothing at all
  HttpClient stalled("127.0.0.1", h.port());
  auto r = stalled.raw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_EQ(r.status, 408u);
  EXPECT_TRUE(idle.closed_by_peer(std::chrono::milliseconds(4000)));
}

TEST(HttpServer, AHeaderBegunButNotFinishedRunsIntoTheHeaderTimeLimit) {
  ServerOptions options;
  options.header_timeout = std::chrono::seconds(1);  // the idle limit stays at its default
  ServerHarness h(echo_service(), "127.0.0.1", options);
  HttpClient slow("127.0.0.1", h.port());
  slow.write("GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(slow.closed_by_peer(std::chrono::milliseconds(4000)));
}

TEST(HttpServer, AtTheConnectionBoundTheLongestWaitingConnectionMakesRoom) {
  ServerOptions options;
  options.max_connections = 4;
  ServerHarness h(echo_service(), "127.0.0.1", options);
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<HttpClient>("127.0.0.1", h.port()));
    ASSERT_TRUE(test::eventually([&] { return h.server().connection_count() == idle.size(); }));
  }
  // Each newcomer is answered and stays open; the oldest idle connection goes for it.
  std::vector<std::unique_ptr<HttpClient>> late;
  for (std::size_t i = 0; i < 3; ++i) {
    late.push_back(std::make_unique<HttpClient>("127.0.0.1", h.port()));
    EXPECT_EQ(late.back()->get("/health").status, 200u);
    EXPECT_TRUE(idle[i]->closed_by_peer()) << i;
  }
  EXPECT_FALSE(idle[3]->closed_by_peer(std::chrono::milliseconds(200)));
  EXPECT_LE(h.server().connection_count(), 4u);
}

TEST(HttpServer, WhenEveryConnectionIsBusyANewOneGets503) {
  std::atomic<int> held{0};
  std::atomic<bool> released{false};
  Service svc = [&](Request& req) -> asio::awaitable<Response> {
    if (req.path() == "/hold") {
      ++held;
      asio::steady_timer tick(co_await asio::this_coro::executor);
      while (!released) {
        tick.expires_after(std::chrono::milliseconds(10));
        co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    co_return Response::text(200, "done");
  };
  ServerOptions options;
  options.max_connections = 2;
  ServerHarness h(svc, "127.0.0.1", options);
  HttpClient a("127.0.0.1", h.port());
  HttpClient b("127.0.0.1", h.port());
  a.write("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  b.write("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(test::eventually([&] { return held == 2; }));
  HttpClient c("127.0.0.1", h.port());
  auto refused = c.get("/");
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, "Too many open connections.\n");
  released = true;
  EXPECT_EQ(a.read_response().body, "done");
  EXPECT_EQ(b.read_response().body, "done");
}

TEST(HttpServer, AClientThatSendsAWholeOversizedBodyBeforeReadingStillSeesThe413) {
  ServerHarness h(echo_service());
  const std::string chunk = std::string("100000\r\n") + std::string(0x100000, 'b') + "\r\n";
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked" : "sized");
    HttpClient c("127.0.0.1", h.port());
    const std::size_t mib = 40;
    c.write(chunked ? std::string("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
                    : "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(mib << 20) + "\r\n\r\n");
    for (std::size_t i = 0; i < mib; ++i)
      c.write(chunked ? std::string_view(chunk) : std::string_view(chunk).substr(8, 0x100000));
    if (chunked) c.write("0\r\n\r\n");
    auto r = c.read_response();
    EXPECT_EQ(r.status, 413u);
    EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
  }
}

TEST(HttpServer, StopClosesIdleConnectionsAndRefusesNewOnes) {
  ServerHarness h(echo_service());
  HttpClient c("127.0.0.1", h.port());
  EXPECT_EQ(c.get("/").status, 200u);
  h.server().stop();
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_TRUE(test::eventually([&] { return h.server().connection_count() == 0; }));
}

// Each connection keeps to the worker it was dealt to; the next connection goes to the next.
TEST(HttpServer, ConnectionsAreDealtInTurnToTheWorkersGiven) {
  base::IoPool pool(2);
  ASSERT_TRUE(pool.start());
  Service where = [](Request&) -> asio::awaitable<Response> {
    co_return Response::text(200, std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  };
  auto server =
      *HttpServer::bind(pool.executor(), SocketAddress{asio::ip::make_address("127.0.0.1"), 0}, {}, pool.executors());
  server->start(where);
  std::vector<std::string> threads;
  {
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<HttpClient>("127.0.0.1", server->local_address().port));
      threads.push_back(clients.back()->get("/").body);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(clients[i]->get("/").body, threads[i]) << "connection " << i;
  }
  EXPECT_NE(threads[0], threads[1]);
  EXPECT_EQ(threads[0], threads[2]);
  server->stop();
  test::eventually([&] { return server->connection_count() == 0; });
  pool.stop();
}

}  // namespace
}  // namespace kestovan::api
