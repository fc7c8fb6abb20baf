#include "kestovan/base/websocket_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <thread>

#include "support/async.hpp"
#include "support/http_server.hpp"
#include "support/local_server.hpp"
#include "support/temp_dir.hpp"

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

// TLS in front of a plain peer: takes one connection at a time on a loopback port, makes the
// handshake with the test certificate and relays the bytes both ways, so that the client's
// TLS path (handshake, records, close_notify) meets a real TLS server.
class TlsFront {
 public:
  TlsFront(const test::TestCertificate& cert, std::uint16_t backend_port) : backend_port_(backend_port) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, cert.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, cert.key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("TLS test certificate not loaded");
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe(stop_) != 0)
      throw std::runtime_error("TLS front not listening");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsFront() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : {listen_, stop_[0], stop_[1]}) ::close(fd);
    SSL_CTX_free(ctx_);
  }
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
  }

  void serve() {
    for (;;) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || p[1].revents) return;
      const int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) continue;
      const timeval limit{10, 0};  // a client gone quiet cannot hold the front
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, client);
      if (SSL_accept(ssl) == 1) relay(ssl, client);
      SSL_free(ssl);
      ::close(client);
    }
  }

  void relay(SSL* ssl, int client) {
    const int backend = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(backend_port_);
    if (::connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(backend);
      return;
    }
    char buf[16384];
    bool clean = true;  // ends with our close_notify unless the client's side failed
    for (;;) {
      pollfd p[3] = {{client, POLLIN, 0}, {backend, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (SSL_pending(ssl) > 0) {
        p[0].revents = POLLIN;
      } else if (::poll(p, 3, -1) < 0 || p[2].revents) {
        break;
      }
      if (p[0].revents) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) {
          clean = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
          break;
        }
        for (int sent = 0; sent < n;) {
          const auto w = ::send(backend, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
          if (w <= 0) break;
          sent += static_cast<int>(w);
        }
      }
      if (p[1].revents) {
        const auto n = ::read(backend, buf, sizeof buf);
        if (n <= 0) break;
        if (SSL_write(ssl, buf, static_cast<int>(n)) <= 0) {
          clean = false;
          break;
        }
      }
    }
    // Our close_notify, then the client's, as a TLS server that lingers: closing with its
    // close_notify unread would reset the connection under the client.
    if (clean && SSL_shutdown(ssl) == 0) SSL_shutdown(ssl);
    ::close(backend);
  }

  std::uint16_t backend_port_;
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// wss:// against a self-signed certificate: trusted through ca_file with the host name
// checked, or with verification off; the system roots do not know it.
TEST(WebSocketClient, OverTlsEchoesTextAndBinaryAndClosesEitherWay) {
  test::TempDir dir;
  const auto cert = test::make_test_certificate(dir.path());
  test::HttpTestServer server;
  server.on_websocket("/tls", {.on_frame = [](test::WsTestConnection& ws, const test::WsFrame& frame) {
                        if (frame.data == "bye") {
                          ws.close(1000, "done");
                        } else if (frame.binary) {
                          ws.send_binary(frame.data);
                        } else {
                          ws.send_text(frame.data);
                        }
                      }});
  TlsFront front(cert, server.port());
  std::string payload(70'000, 'b');  // several TLS records each way
  payload[0] = '\0';
  payload[1] = '\xff';

  struct Case {
    std::string host;
    bool verify;
    std::optional<std::string> ca_file;
    bool server_closes;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> echoed = {"text:hello", "bin:70000:same", "closed"};
  const std::vector<Case> cases = {
      {"localhost", true, cert.cert.string(), false, echoed},
      {"127.0.0.1", false, std::nullopt, true, echoed},
      {"localhost", true, std::nullopt, false, {"TLS handshake"}},
  };
  std::size_t sessions = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + (c.verify ? " verify" : " no verify") + (c.ca_file ? " ca_file" : ""));
    auto session = [&]() -> asio::awaitable<std::vector<std::string>> {
      WebSocketOptions options;
      options.verify_tls = c.verify;
      options.ca_file = c.ca_file;
      auto ws =
          co_await WebSocketClient::connect("wss://" + c.host + ":" + std::to_string(front.port()) + "/tls", options);
      if (!ws) co_return std::vector<std::string>{ws.error().message.substr(0, ws.error().message.find(':'))};
      std::vector<std::string> seen;
      auto sent = co_await ws->send_text("hello");
      auto got = co_await ws->receive();
      if (!sent || !got || !*got) co_return seen;
      seen.push_back(((*got)->binary ? "bin:" : "text:") + (*got)->data);
      sent = co_await ws->send_binary(payload);
      got = co_await ws->receive();
      if (!sent || !got || !*got) co_return seen;
      seen.push_back(((*got)->binary ? "bin:" : "text:") + std::to_string((*got)->data.size()) +
                     ((*got)->data == payload ? ":same" : ":differs"));
      if (c.server_closes) {
        sent = co_await ws->send_text("bye");
        got = co_await ws->receive();
        seen.push_back(!got ? "error " + got.error().message : *got ? "message" : "closed");
        if (ws->peer_close() != WebSocketClose{1000, "done"}) seen.push_back("no close frame");
      } else {
        co_await ws->close();
        seen.push_back("closed");
      }
      co_return seen;
    };
    EXPECT_EQ(test::run(session()), c.expected);
    if (c.expected != echoed) continue;
    auto all = server.websockets();
    ASSERT_EQ(all.size(), ++sessions);
    EXPECT_TRUE(all.back()->wait_closed(std::chrono::seconds(10)));
    EXPECT_EQ(all.back()->close_code(), 1000);
  }
}

}  // namespace
}  // namespace kestovan::base
