// The daemon's front door against hostile callers: a web page whose host name was
// re-pointed at 127.0.0.1 (DNS rebinding), and a flood of idle connections.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api_daemon.hpp"
#include "support/fake_provider.hpp"

namespace kestovan::e2e {
namespace {

namespace fs = std::filesystem;

// A plain TCP connection to 127.0.0.1:`port`; -1 when it failed.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closes `fd` within `limit` (poll, so a pending signal does not count).
bool closed_within(int fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (r > 0) break;
    if (r == 0 || errno != EINTR) return false;
  }
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

// Sends `request` as it stands and reads until the server closes; the whole answer text.
std::string send_raw(std::uint16_t port, const std::string& request) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  return out;
}

std::string get_as(std::uint16_t port, const std::string& target, const std::string& host,
                   const std::string& extra = {}) {
  return send_raw(port, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n");
}

// Sockets the process holds open, from /proc.
std::size_t open_sockets(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

// The soft "Max open files" limit of a process.
std::uint64_t soft_open_files(pid_t pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "limits");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Max open files")) return std::stoull(line.substr(26));
  return 0;
}

TEST(DaemonGuard, APageWhoseHostNameWasRepointedAtLoopbackCannotReadTheApi) {
  test::FakeProvider provider;
  provider.push(test::FakeReply::text("noted"));
  // No key, as by default: the Host check is all that stands between the page and the API.
  ApiDaemon d({{"DUSKWELL_API_KEY", ""}, {"E2E_FAKE_KEY", "fake-key"}}, fake_model_config(provider));
  ASSERT_NE(d.port, 0) << d.daemon->log();
  const std::string agent = d.assistant_id();
  ASSERT_FALSE(agent.empty());
  auto turn = http(d.port, {"POST",
                            "/api/agents/" + agent + "/message",
                            {{"Content-Type", "application/json"}},
                            R"({"message":"my private plan"})"});
  ASSERT_EQ(turn.status, 200u) << turn.body;

  const std::string port = std::to_string(d.port);
  const std::string session = "/api/agents/" + agent + "/session";
  auto rebound = get_as(d.port, session, "attacker.example:" + port);
  EXPECT_TRUE(rebound.starts_with("HTTP/1.1 403 ")) << rebound;
  EXPECT_NE(rebound.find(R"("error":"Host not allowed")"), std::string::npos) << rebound;
  EXPECT_EQ(rebound.find("my private plan"), std::string::npos);
  EXPECT_TRUE(get_as(d.port, "/api/health", "attacker.example:" + port).starts_with("HTTP/1.1 403 "));

  auto socket_upgrade = get_as(d.port, "/api/agents/" + agent + "/ws", "attacker.example:" + port,
                               "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
  EXPECT_TRUE(socket_upgrade.starts_with("HTTP/1.1 403 ")) << socket_upgrade;

  for (const auto& host : std::vector<std::string>{"localhost:" + port, "127.0.0.1:" + port, "127.0.0.1"}) {
    auto own = get_as(d.port, session, host);
    EXPECT_TRUE(own.starts_with("HTTP/1.1 200 ")) << host << own;
    EXPECT_NE(own.find("my private plan"), std::string::npos) << host;
  }
  d.daemon->signal(SIGTERM);
  EXPECT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();
}

TEST(DaemonGuard, AFloodOfIdleConnectionsStaysWithinTheBoundAndHealthStillAnswers) {
  constexpr std::size_t kBound = 64;
  ApiDaemon d({{"KESTOVAN_API_MAX_CONNECTIONS", std::to_string(kBound)}, {"KESTOVAN_API_IDLE_TIMEOUT_SEC", "3"}});
  ASSERT_NE(d.port, 0) << d.daemon->log();
  EXPECT_EQ(d.daemon->count("max_connections=" + std::to_string(kBound)), 1u) << d.daemon->log();

  // The daemon raised its descriptor limit as far as the hard limit allows.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const std::uint64_t hard = lim.rlim_max == RLIM_INFINITY ? 65536 : lim.rlim_max;
  EXPECT_EQ(soft_open_files(d.daemon->pid()),
            std::max<std::uint64_t>(lim.rlim_cur, std::min<std::uint64_t>(65536, hard)));

  const std::size_t baseline = open_sockets(d.daemon->pid());
  std::vector<int> idle;
  for (std::size_t i = 0; i < kBound * 5; ++i)
    if (int fd = connect_loopback(d.port); fd >= 0) idle.push_back(fd);
  ASSERT_EQ(idle.size(), kBound * 5);

  auto health = d.get("/api/health", false);
  EXPECT_EQ(health.status, 200u) << health.body;
  EXPECT_LE(open_sockets(d.daemon->pid()), baseline + kBound);
  // The idle ones that still hold a place are closed by the idle limit.
  EXPECT_TRUE(closed_within(idle.back(), std::chrono::seconds(10)));
  for (int fd : idle) ::close(fd);

  EXPECT_EQ(d.get("/api/health", false).status, 200u);
  d.daemon->signal(SIGTERM);
  EXPECT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();
}

}  // namespace
}  // namespace kestovan::e2e
