#include "kestovan/base/http_client.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/async.hpp"
#include "support/http_server.hpp"

namespace kestovan::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::HttpTestServer;
using test::ScriptedResponse;

using kestovan::test::run;

HttpClient client_with(HttpClientOptions o) {
  auto c = HttpClient::create(std::move(o));
  EXPECT_TRUE(c.has_value());
  return *c;
}

std::string gzip(std::string_view text) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(text.size() + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(HttpClient, SendsRequestAndReadsWholeResponse) {
  HttpTestServer server;
  server.enqueue("POST", "/v1/echo",
                 ScriptedResponse{.status = 201, .headers = {{"X-Reply", "yes"}}, .body = "{\"ok\":true}"});
  auto client = client_with({.user_agent = "duskwell/0.3.48", .default_headers = {{"X-Default", "d"}}});

  auto req = HttpRequest::post_json(server.base_url() + "/v1/echo", R"({"q":1})");
  req.header("Authorization", "Bearer secret-token", /*sensitive=*/true);
  auto res = run(client.send(req));

  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->reason, "Created");
  EXPECT_TRUE(res->is_success());
  EXPECT_EQ(res->body, "{\"ok\":true}");
  EXPECT_EQ(res->header("x-reply").value_or(""), "yes");

  auto seen = server.requests_to("/v1/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"q":1})");
  EXPECT_EQ(seen[0].header("user-agent").value_or(""), "duskwell/0.3.48");
  EXPECT_EQ(seen[0].header("authorization").value_or(""), "Bearer secret-token");
  EXPECT_EQ(seen[0].header("content-type").value_or(""), "application/json");
  EXPECT_EQ(seen[0].header("x-default").value_or(""), "d");
  auto accept = seen[0].header("accept-encoding").value_or("");
  EXPECT_NE(accept.find("gzip"), std::string::npos);
  EXPECT_NE(accept.find("br"), std::string::npos);
}

// Bodies on either side of curl's default upload buffer and of the largest one arrive whole and
// in order, on one connection one after another.
TEST(HttpClient, RequestBodiesOfEverySizeArriveByteForByte) {
  HttpTestServer server;
  auto client = client_with({});
  const std::vector<std::size_t> sizes = {
      0, 1, 64 * 1024, 64 * 1024 + 1, 300 * 1024, 2 * 1024 * 1024, 2 * 1024 * 1024 + 7};
  std::vector<std::string> sent;
  for (std::size_t size : sizes) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + size) % 26);
    sent.push_back(body);
    server.enqueue("POST", "/upload", ScriptedResponse{.status = 200, .body = "ok"});
    auto res = run(client.send(HttpRequest::post_json(server.base_url() + "/upload", body)));
    ASSERT_TRUE(res.has_value()) << size << ": " << res.error().message;
    EXPECT_EQ(res->body, "ok");
  }
  auto seen = server.requests_to("/upload");
  ASSERT_EQ(seen.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(seen[i].body.size(), sizes[i]);
    EXPECT_TRUE(seen[i].body == sent[i]);
  }
}

TEST(HttpClient, DecodesGzipAndFollowsRedirects) {
  HttpTestServer server;
  server.enqueue("GET", "/old", ScriptedResponse{.status = 302, .headers = {{"Location", "/new"}}});
  server.enqueue(
      "GET", "/new",
      ScriptedResponse{
          .status = 200, .headers = {{"Content-Encoding", "gzip"}}, .body = gzip("hello, compressed world")});
  HttpClient client;
  auto res = run(client.send(HttpRequest::get(server.base_url() + "/old")));
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello, compressed world");
}

TEST(HttpClient, ErrorStatusIsAResponseNotAnError) {
  HttpTestServer server;
  server.enqueue("GET", "/models", ScriptedResponse::json(401, R"({"error":"nope"})"));
  auto res = run(HttpClient().send(HttpRequest::get(server.base_url() + "/models")));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->reason, "Unauthorized");
  EXPECT_FALSE(res->is_success());
}

TEST(HttpClient, StreamsBodyPieceByPiece) {
  HttpTestServer server;
  server.enqueue("POST", "/stream", ScriptedResponse::sse({"data: one\n\n", "data: two\n\n", "data: [DONE]\n\n"}));
  HttpClient client;
  auto url = server.base_url() + "/stream";

  auto pieces = run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto stream = co_await client.open(HttpRequest::post_json(url, "{}"));
    EXPECT_TRUE(stream.has_value());
    std::vector<std::string> out;
    if (!stream) co_return out;
    EXPECT_EQ(stream->status(), 200);
    EXPECT_EQ(stream->header("content-type").value_or(""), "text/event-stream");
    for (;;) {
      auto chunk = co_await stream->next_chunk();
      EXPECT_TRUE(chunk.has_value());
      if (!chunk || !*chunk) break;
      out.push_back(**chunk);
    }
    co_return out;
  }());
  std::string joined;
  for (auto& p : pieces) joined += p;
  EXPECT_EQ(joined, "data: one\n\ndata: two\n\ndata: [DONE]\n\n");

  // The callback form sees the same bytes and may stop early.
  server.enqueue("POST", "/stream2", ScriptedResponse::sse({"a", "b", "c"}));
  std::string seen;
  auto res = run(
      client.send_streaming(HttpRequest::post_json(server.base_url() + "/stream2", "{}"), [&](std::string_view piece) {
        seen += piece;
        return seen.size() < 2;
      }));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(seen.substr(0, 2), "ab");
}

TEST(HttpClient, SlowReaderPausesAndResumesALargeStream) {
  HttpTestServer server;
  std::vector<std::string> chunks(48, std::string(64 * 1024, 'x'));
  chunks.back() = "end";
  server.enqueue("GET", "/big", ScriptedResponse{.chunks = chunks});
  HttpClient client;
  auto url = server.base_url() + "/big";
  auto body = run([&]() -> asio::awaitable<std::string> {
    auto stream = co_await client.open(HttpRequest::get(url));
    if (!stream) co_return "open failed: " + stream.error().message;
    // Let the transfer fill the buffer well past its limit before reading.
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    co_await timer.async_wait(asio::use_awaitable);
    auto all = co_await stream->read_all();
    co_return all ? *all : "read failed: " + all.error().message;
  }());
  EXPECT_EQ(body.size(), 47u * 64 * 1024 + 3);
  EXPECT_TRUE(body.ends_with("end"));
}

TEST(HttpClient, BodyThatBreaksOffIsAnError) {
  HttpTestServer server;
  server.enqueue("GET", "/cut", ScriptedResponse{.chunks = {"partial"}, .cut_off = true});
  auto res = run(HttpClient().send(HttpRequest::get(server.base_url() + "/cut")));
  ASSERT_FALSE(res.has_value());
  EXPECT_FALSE(res.error().message.empty());
}

TEST(HttpClient, ConnectFailureAndTimeouts) {
  // Nothing listens on the port of a server that has been shut down.
  std::string dead_url;
  {
    HttpTestServer gone;
    dead_url = gone.base_url() + "/x";
  }
  auto refused = run(HttpClient().send(HttpRequest::get(dead_url)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Connect);

  HttpTestServer server;
  server.enqueue("GET", "/slow-head", ScriptedResponse{.body = "late", .delay_before_head = 3000ms});
  auto header_limited = client_with({.header_timeout = 200ms});
  auto slow = run(header_limited.send(HttpRequest::get(server.base_url() + "/slow-head")));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().kind, HttpErrorKind::Timeout);

  server.enqueue("GET", "/slow-body", ScriptedResponse{.chunks = {"first", "second"}, .delay_between_chunks = 3000ms});
  auto idle_limited = client_with({.body_idle_timeout = 200ms});
  auto idle = run(idle_limited.send(HttpRequest::get(server.base_url() + "/slow-body")));
  ASSERT_FALSE(idle.has_value());
  EXPECT_EQ(idle.error().kind, HttpErrorKind::Timeout);

  auto total_limited = client_with({.request_timeout = 200ms});
  auto total = run(total_limited.send(HttpRequest::get(server.base_url() + "/slow-head")));
  ASSERT_FALSE(total.has_value());
  EXPECT_EQ(total.error().kind, HttpErrorKind::Timeout);
}

TEST(HttpClient, CancellationStopsAWaitingRequest) {
  HttpTestServer server;
  server.enqueue("GET", "/hang", ScriptedResponse{.body = "late", .delay_before_head = 5000ms});
  HttpClient client;
  asio::io_context ctx;
  asio::cancellation_signal signal;
  std::optional<HttpResult> result;
  asio::co_spawn(
      ctx, client.send(HttpRequest::get(server.base_url() + "/hang")),
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, HttpResult r) { result = std::move(r); }));
  asio::steady_timer timer(ctx, 100ms);
  timer.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
  auto started = std::chrono::steady_clock::now();
  ctx.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ((*result).error().kind, HttpErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST(HttpClient, RefusesHeaderInjection) {
  // Some servers and proxies end a header line at a lone CR or LF as well as at CR LF.
  HttpTestServer server;
  const std::string breaks[] = {"\r\n", "\r", "\n", std::string(1, '\0')};
  for (const auto& brk : breaks) {
    auto value = HttpRequest::get(server.base_url() + "/x");
    value.header("X-Evil", "a" + brk + "X-Injected: 1");
    auto name = HttpRequest::get(server.base_url() + "/x");
    name.header("X-Evil" + brk + "X-Injected", "1");
    auto method = HttpRequest::get(server.base_url() + "/x");
    method.method = "GET" + brk;
    auto url = HttpRequest::get(server.base_url() + "/x" + brk + "X-Injected: 1");
    for (const auto& req : {value, name, method, url}) {
      auto res = run(HttpClient().send(req));
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().kind, HttpErrorKind::InvalidRequest);
    }
    EXPECT_FALSE(HttpClient::create({.user_agent = "ua" + brk + "X: y"}).has_value());
    EXPECT_FALSE(HttpClient::create({.default_headers = {{"X-D", "d" + brk + "X: y"}}}).has_value());
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, ManyConcurrentRequestsShareOneEngine) {
  HttpTestServer server;
  server.enqueue("GET", "/n", ScriptedResponse::text(200, "ok"));
  HttpClient client;
  auto url = server.base_url() + "/n";
  asio::io_context ctx;
  std::vector<std::future<HttpResult>> futs;
  for (int i = 0; i < 16; ++i) futs.push_back(kestovan::test::spawn_future(ctx, client.send(HttpRequest::get(url))));
  ctx.run();
  for (auto& f : futs) {
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->body, "ok");
  }
}

TEST(HttpClient, ConnectAddressIsUsedInsteadOfTheName) {
  HttpTestServer server;
  server.enqueue("GET", "/p", ScriptedResponse::text(200, "pinned"));
  auto port = std::to_string(server.port());
  // A name nobody resolves: only the given address can make this work.
  auto req = HttpRequest::get("http://pinned.invalid:" + port + "/p");
  req.connect_address = "127.0.0.1";
  auto res = run(HttpClient().send(req));
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->body, "pinned");
  auto seen = server.requests_to("/p");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("host").value_or(""), "pinned.invalid:" + port);

  for (std::string bad : {"pinned.invalid", "127.0.0.1:80", "", "[::1"}) {
    req.connect_address = bad;
    auto r = run(HttpClient().send(req));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind, HttpErrorKind::InvalidRequest);
  }
  EXPECT_EQ(server.request_count(), 1u);
}

// Transfers reuse curl's handles: whatever one request set up is gone from the next.
TEST(HttpClient, ARequestCarriesNothingOfTheOneBefore) {
  HttpTestServer server;
  const auto port = std::to_string(server.port());
  auto special = client_with({.user_agent = "special/1",
                              .request_timeout = 5s,
                              .follow_redirects = false,
                              .default_headers = {{"X-Special", "s"}}});
  std::vector<HttpRequest> firsts;
  firsts.push_back(HttpRequest::post_json(server.base_url() + "/first", R"({"a":1})"));
  firsts.back().method = "PUT";
  firsts.back().header("X-Once", "1");
  firsts.push_back(HttpRequest::get("http://pinned.invalid:" + port + "/first"));
  firsts.back().connect_address = "127.0.0.1";
  for (const auto& first : firsts) {
    SCOPED_TRACE(first.url);
    server.enqueue(first.method, "/first", ScriptedResponse::text(200, "first"));
    auto done = run(special.send(first));
    ASSERT_TRUE(done.has_value()) << done.error().message;
    ASSERT_EQ(done->body, "first");

    server.enqueue("GET", "/old", ScriptedResponse{.status = 302, .headers = {{"Location", "/new"}}});
    server.enqueue("GET", "/new", ScriptedResponse::text(200, "new"));
    auto res = run(HttpClient().send(HttpRequest::get(server.base_url() + "/old")));
    ASSERT_TRUE(res.has_value()) << res.error().message;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "new");
    auto seen = server.requests_to("/old");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().method, "GET");
    EXPECT_TRUE(seen.back().body.empty());
    EXPECT_FALSE(seen.back().has_header("x-once"));
    EXPECT_FALSE(seen.back().has_header("x-special"));
    EXPECT_NE(seen.back().header("user-agent").value_or(""), "special/1");
    EXPECT_EQ(seen.back().header("host").value_or(""), "127.0.0.1:" + port);
  }
  // A name nobody resolves, asked without an address: no earlier pinning may reach the server.
  auto unpinned = run(HttpClient().send(HttpRequest::get("http://pinned.invalid:" + port + "/first")));
  EXPECT_FALSE(unpinned.has_value());
}

TEST(HttpClient, RedirectHandedToTheCallerWhenAsked) {
  HttpTestServer server;
  server.enqueue("GET", "/old", ScriptedResponse{.status = 302, .headers = {{"Location", "/new"}}, .body = "moved"});
  server.enqueue("GET", "/new", ScriptedResponse::text(200, "new"));
  auto req = HttpRequest::get(server.base_url() + "/old");
  req.follow_redirects = false;
  auto res = run(HttpClient().send(req));
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->header("location").value_or(""), "/new");
  EXPECT_EQ(res->body, "moved");
  EXPECT_TRUE(server.requests_to("/new").empty());

  auto opened_status = run([&]() -> asio::awaitable<int> {
    auto s = co_await HttpClient().open(req);
    co_return s ? s->status() : -1;
  }());
  EXPECT_EQ(opened_status, 302);
  EXPECT_TRUE(server.requests_to("/new").empty());
}

TEST(HttpClient, BodyCapRefusesDeclaredAndUndeclaredLengths) {
  HttpTestServer server;
  server.enqueue("GET", "/declared", ScriptedResponse::text(200, std::string(101, 'd')));
  server.enqueue("GET", "/exact", ScriptedResponse::text(200, std::string(100, 'e')));
  server.enqueue("GET", "/chunked", ScriptedResponse{.chunks = {std::string(60, 'c'), std::string(60, 'c')}});
  auto capped = [&](std::string path) {
    auto req = HttpRequest::get(server.base_url() + path);
    req.max_body_bytes = 100;
    return req;
  };
  auto declared = run(HttpClient().send(capped("/declared")));
  ASSERT_FALSE(declared.has_value());
  EXPECT_EQ(declared.error().kind, HttpErrorKind::TooLarge);
  EXPECT_EQ(declared.error().size, 101u);

  auto exact = run(HttpClient().send(capped("/exact")));
  ASSERT_TRUE(exact.has_value()) << exact.error().message;
  EXPECT_EQ(exact->body.size(), 100u);

  auto chunked = run(HttpClient().send(capped("/chunked")));
  ASSERT_FALSE(chunked.has_value());
  EXPECT_EQ(chunked.error().kind, HttpErrorKind::TooLarge);
  EXPECT_GT(chunked.error().size, 100u);

  // Streams see the declared refusal before any body and the running one while reading.
  auto stream_declared = run([&]() -> asio::awaitable<std::optional<HttpErrorKind>> {
    auto s = co_await HttpClient().open(capped("/declared"));
    if (s) co_return std::nullopt;
    co_return s.error().kind;
  }());
  EXPECT_EQ(stream_declared, HttpErrorKind::TooLarge);
  auto streamed = run([&]() -> asio::awaitable<std::expected<std::string, HttpError>> {
    auto s = co_await HttpClient().open(capped("/chunked"));
    if (!s) co_return std::unexpected(s.error());
    co_return co_await s->read_all();
  }());
  ASSERT_FALSE(streamed.has_value());
  EXPECT_EQ(streamed.error().kind, HttpErrorKind::TooLarge);
}

TEST(HttpClient, OnlyHttpAndHttpsAreSpoken) {
  for (std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/", "dict://127.0.0.1/"}) {
    auto res = run(HttpClient().send(HttpRequest::get(url)));
    ASSERT_FALSE(res.has_value()) << url;
    EXPECT_EQ(res.error().kind, HttpErrorKind::InvalidRequest) << url << ": " << res.error().message;
  }
}

// Reads requests and never finishes an answer: at most it sends a fixed head and then stays
// silent. Counts the requests it read and the connections the client closed.
class UnansweringServer {
 public:
  explicit UnansweringServer(std::string head = {}) : head_(std::move(head)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~UnansweringServer() {
    io_.stop();
    thread_.join();
  }
  UnansweringServer(const UnansweringServer&) = delete;
  UnansweringServer& operator=(const UnansweringServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }
  bool wait_for_requests(std::size_t n) {
    return wait([&] { return requests_ >= n; });
  }
  bool wait_for_closed(std::size_t n) {
    return wait([&] { return closed_ >= n; });
  }

 private:
  using tcp = asio::ip::tcp;
  struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::string received;
    bool answered = false;
    std::array<char, 4096> buf{};
  };

  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, pred);
  }
  void count(std::size_t& counter) {
    {
      std::lock_guard lock(mu_);
      ++counter;
    }
    cv_.notify_all();
  }
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      read(std::make_shared<Connection>(std::move(socket)));
      accept();
    });
  }
  void read(std::shared_ptr<Connection> c) {
    c->socket.async_read_some(asio::buffer(c->buf), [this, c](boost::system::error_code ec, std::size_t n) {
      if (ec) {
        count(closed_);
        return;
      }
      c->received.append(c->buf.data(), n);
      if (!c->answered && c->received.find("\r\n\r\n") != std::string::npos) {
        c->answered = true;
        if (!head_.empty()) asio::write(c->socket, asio::buffer(head_), ec);
        count(requests_);
      }
      read(c);
    });
  }

  std::string head_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t requests_ = 0;
  std::size_t closed_ = 0;
};

enum class InFlight { WholeResponse, Head, StreamChunk };

// Waits on the transfer of the given kind; `waiting` is set just before the last await.
asio::awaitable<void> await_unanswered(InFlight kind, std::string url,
                                       [[maybe_unused]] std::shared_ptr<int> frame_alive,
                                       std::shared_ptr<std::promise<void>> waiting,
                                       std::shared_ptr<std::atomic<bool>> resumed) {
  HttpClient client;
  if (kind == InFlight::WholeResponse) {
    waiting->set_value();
    co_await client.send(HttpRequest::get(url));
  } else if (kind == InFlight::Head) {
    waiting->set_value();
    co_await client.open(HttpRequest::get(url));
  } else {
    auto stream = co_await client.open(HttpRequest::get(url));
    if (!stream) co_return;
    waiting->set_value();
    co_await stream->next_chunk();
  }
  *resumed = true;
}

// A context stopped and destroyed with a transfer in flight (a detached request, a long poll)
// ends that transfer instead of waiting for it or being completed into after it is gone; the
// engine and other contexts' transfers carry on.
TEST(HttpClient, AContextDestroyedWithATransferInFlightAbortsIt) {
  const std::pair<InFlight, std::string> kinds[] = {{InFlight::WholeResponse, "whole response"},
                                                    {InFlight::Head, "stream head"},
                                                    {InFlight::StreamChunk, "stream chunk"}};
  for (const auto& [kind, name] : kinds) {
    SCOPED_TRACE(name);
    UnansweringServer silent(
        kind == InFlight::StreamChunk
            ? "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
            : "");

    // Another context's request, in flight the whole time, held by the server until released.
    HttpTestServer other;
    std::promise<void> release;
    other.enqueue("GET", "/other", ScriptedResponse{.body = "still here", .hold = release.get_future().share()});
    asio::io_context other_io;
    HttpClient other_client;  // outlives the coroutine, which refers to it
    auto other_result =
        kestovan::test::spawn_future(other_io, other_client.send(HttpRequest::get(other.base_url() + "/other")));
    std::thread other_runner([&] { other_io.run(); });

    auto io = std::make_unique<asio::io_context>();
    auto frame_alive = std::make_shared<int>(0);
    std::weak_ptr<int> frame = frame_alive;
    auto waiting = std::make_shared<std::promise<void>>();
    auto awaiting = waiting->get_future();
    auto resumed = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(*io, await_unanswered(kind, silent.url(), std::move(frame_alive), waiting, resumed),
                   [resumed](std::exception_ptr) { *resumed = true; });
    std::thread runner([&] { io->run(); });
    bool in_flight = awaiting.wait_for(30s) == std::future_status::ready && silent.wait_for_requests(1) &&
                     other.wait_for_requests(1, 30s);
    io->stop();
    runner.join();

    // A hang shows as a failure here rather than as a stuck test.
    std::promise<void> destroyed;
    auto gone = destroyed.get_future();
    std::thread([io = std::move(io), destroyed = std::move(destroyed)]() mutable {
      io.reset();
      destroyed.set_value();
    }).detach();
    bool returned = gone.wait_for(60s) == std::future_status::ready;

    release.set_value();
    other_runner.join();
    auto other_reply = other_result.get();

    ASSERT_TRUE(in_flight);
    ASSERT_TRUE(returned) << "destroying the context hangs on its transfer";
    EXPECT_FALSE(*resumed) << "the coroutine ran after its context was stopped";
    EXPECT_TRUE(frame.expired()) << "the waiting coroutine was leaked";
    EXPECT_TRUE(silent.wait_for_closed(1)) << "the transfer's connection stayed open";
    ASSERT_TRUE(other_reply.has_value()) << other_reply.error().message;
    EXPECT_EQ(other_reply->body, "still here");
  }
}

}  // namespace
}  // namespace kestovan::base
