// The browser's guard proxy, spoken to as a browser does (CONNECT and absolute-form requests over
// plain sockets), with loopback servers standing in for an allowed site and a private canary.

#include "browser/guard_proxy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fmt/format.h>

#include "support/http_server.hpp"

namespace kestovan::runtime::browser {
namespace {

// A blocking client socket to the proxy; reads are bounded so a hung proxy fails the test.
class ProxyClient {
 public:
  explicit ProxyClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~ProxyClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(std::string_view text) { (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  // Everything until the proxy closes (or `until` has arrived).
  std::string read(std::string_view until = {}) {
    std::string out;
    char buf[4096];
    for (;;) {
      if (!until.empty() && out.find(until) != std::string::npos) return out;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

struct ProxyTestServers {
  test::HttpTestServer site;                 // 127.0.0.1: allowed
  test::HttpTestServer canary{"127.0.0.2"};  // private, not allowed
  ProxyTestServers() {
    site.set_fallback([](const test::RecordedRequest& r) { return test::ScriptedResponse::text(200, "site:" + r.target); });
    canary.set_fallback([](const test::RecordedRequest&) { return test::ScriptedResponse::text(200, "canary"); });
  }
};

TEST(GuardProxy, VetsEveryTargetAndForwardsOnlyWhatPasses) {
  ProxyTestServers s;
  auto proxy = GuardProxy::start(GuardProxyOptions{.allowed_hosts = {"127.0.0.1"}});
  ASSERT_TRUE(proxy.has_value()) << proxy.error();
  const auto port = (*proxy)->port();
  EXPECT_EQ((*proxy)->url(), fmt::format("http://127.0.0.1:{}", port));
  const std::string site = fmt::format("127.0.0.1:{}", s.site.port());
  const std::string canary = fmt::format("127.0.0.2:{}", s.canary.port());

  struct Case {
    std::string request, status;
  };
  for (const auto& c : std::vector<Case>{
           {"CONNECT " + canary + " HTTP/1.1\r\nHost: " + canary + "\r\n\r\n", "HTTP/1.1 403 Forbidden"},
           {"GET http://" + canary + "/x HTTP/1.1\r\nHost: " + canary + "\r\n\r\n", "HTTP/1.1 403 Forbidden"},
           {"GET http://localhost:" + std::to_string(s.site.port()) + "/ HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden"},
           {"GET ftp://" + site + "/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
           {"GET /relative HTTP/1.1\r\nHost: " + site + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
           {"CONNECT " + site + "/path HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
           {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request"},
       }) {
    ProxyClient client(port);
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    auto response = client.read();
    EXPECT_EQ(status_line(response), c.status) << c.request;
  }
  auto refused = [&] {
    ProxyClient client(port);
    client.send("CONNECT " + canary + " HTTP/1.1\r\n\r\n");
    return client.read();
  }();
  EXPECT_NE(refused.find("SSRF blocked: 127.0.0.2"), std::string::npos) << refused;

  // A plain request to an allowed host: the path form, one request per connection, none of the
  // proxy's own headers.
  {
    ProxyClient client(port);
    client.send("GET http://" + site + "/page?q=1 HTTP/1.1\r\nHost: " + site +
                "\r\nProxy-Connection: keep-alive\r\nProxy-Authorization: Basic eDp5\r\nAccept: */*\r\n\r\n");
    auto response = client.read();
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK") << response;
    EXPECT_NE(response.find("site:/page?q=1"), std::string::npos) << response;
  }
  auto seen = s.site.requests_to("/page");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/page?q=1");
  EXPECT_EQ(seen[0].header("Connection").value_or(""), "close");
  EXPECT_EQ(seen[0].header("Accept").value_or(""), "*/*");
  EXPECT_FALSE(seen[0].has_header("Proxy-Connection"));
  EXPECT_FALSE(seen[0].has_header("Proxy-Authorization"));

  // A tunnel to an allowed host carries whatever the client speaks through it.
  {
    ProxyClient client(port);
    client.send("CONNECT " + site + " HTTP/1.1\r\nHost: " + site + "\r\n\r\n");
    auto established = client.read("\r\n\r\n");
    EXPECT_EQ(status_line(established), "HTTP/1.1 200 Connection Established");
    client.send("GET /tunnelled HTTP/1.1\r\nHost: " + site + "\r\nConnection: close\r\n\r\n");
    auto response = client.read();
    EXPECT_NE(response.find("site:/tunnelled"), std::string::npos) << response;
  }
  EXPECT_EQ(s.canary.request_count(), 0u);
}

TEST(GuardProxy, ConnectsToTheAddressItVettedWithOneLookup) {
  ProxyTestServers s;
  std::atomic<int> lookups{0};
  // "site.test" is admitted by name and resolves to the site; "evil.test" to the canary.
  web::HostResolver resolver = [&](const std::string& host, std::uint16_t) -> std::vector<std::string> {
    ++lookups;
    if (host == "site.test") return {"127.0.0.1"};
    if (host == "evil.test") return {"127.0.0.2"};
    return {};
  };
  auto proxy = GuardProxy::start(GuardProxyOptions{.allowed_hosts = {"site.test"}, .resolver = resolver});
  ASSERT_TRUE(proxy.has_value());
  auto ask = [&](const std::string& request) {
    ProxyClient client((*proxy)->port());
    client.send(request);
    return client.read();
  };
  auto ok = ask(fmt::format("GET http://site.test:{}/pinned HTTP/1.1\r\nHost: site.test\r\n\r\n", s.site.port()));
  EXPECT_EQ(status_line(ok), "HTTP/1.1 200 OK") << ok;
  EXPECT_EQ(lookups.load(), 1);
  auto evil = ask(fmt::format("CONNECT evil.test:{} HTTP/1.1\r\n\r\n", s.canary.port()));
  EXPECT_EQ(status_line(evil), "HTTP/1.1 403 Forbidden");
  EXPECT_NE(evil.find("SSRF blocked: evil.test resolves to private IP 127.0.0.2"), std::string::npos) << evil;
  auto nowhere = ask("CONNECT nowhere.test:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(nowhere), "HTTP/1.1 502 Bad Gateway");
  EXPECT_EQ(s.canary.request_count(), 0u);
}

TEST(GuardProxy, BoundsTheHeadInSizeAndTime_AndClosesItsConnectionsWhenItGoes) {
  ProxyTestServers s;
  auto proxy = GuardProxy::start(GuardProxyOptions{.allowed_hosts = {"127.0.0.1"},
                                                   .max_head_bytes = 4096,
                                                   .head_timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(proxy.has_value());
  const auto port = (*proxy)->port();
  {
    ProxyClient client(port);
    client.send("GET http://127.0.0.1/ HTTP/1.1\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n");
    EXPECT_EQ(status_line(client.read()), "HTTP/1.1 431 Request Header Fields Too Large");
  }
  {
    // A head that never ends: the proxy hangs up after its limit, well before the read's own.
    ProxyClient client(port);
    client.send("GET http://127.0.0.1/ HTTP/1.1\r\n");
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(client.read(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  }
  // An open tunnel ends with the proxy. A proxy of its own, with the default head limit: on a
  // loaded machine 300 ms can pass before a whole head is read.
  auto tunnel_proxy = GuardProxy::start(GuardProxyOptions{.allowed_hosts = {"127.0.0.1"}});
  ASSERT_TRUE(tunnel_proxy.has_value());
  ProxyClient tunnel((*tunnel_proxy)->port());
  tunnel.send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", s.site.port()));
  EXPECT_EQ(status_line(tunnel.read("\r\n\r\n")), "HTTP/1.1 200 Connection Established");
  const auto begun = std::chrono::steady_clock::now();
  tunnel_proxy->reset();
  EXPECT_EQ(tunnel.read(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kestovan::runtime::browser
