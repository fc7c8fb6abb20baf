// The HTTP request path: the input's bytes go over a loopback connection to the real server
// with the daemon's whole router (every middleware layer and route) over a kernel of the
// real kernel services in a temporary data home. Whatever the bytes (request lines,
// headers, bodies and their limits, several requests in a row), the server answers each
// request it reads with a well-formed HTTP answer or closes the connection, within a few
// seconds; no handler fails with an exception; every answer the router gives carries its
// request id; and the server goes on serving.
//
// The daemon's API key is "fuzz-key", and the agent 7d5f8a7e-4a8b-4c9e-9d1f-2b3c4d5e6f70
// exists, so seeds can reach the guarded routes.

#include <netinet/in.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_check.hpp"
#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http_server.hpp"
#include "kestovan/api/server/router.hpp"
#include "kestovan/base/time.hpp"

namespace fuzz_http_request {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace kestovan;

constexpr const char* kAgentId = "7d5f8a7e-4a8b-4c9e-9d1f-2b3c4d5e6f70";

// The kernel services the routes use, over a data home of their own.
class FuzzKernel final : public api::ApiKernel {
 public:
  explicit FuzzKernel(const std::filesystem::path& home) : registry_(home) {
    auto config = types::KernelConfig::defaults();
    config.home_dir = home;
    config.data_dir = home / "data";
    config.api_key = "fuzz-key";
    config_ = std::make_shared<types::KernelConfig>(std::move(config));
    std::filesystem::create_directories(home / "data");
    types::MemoryConfig memory_config;
    memory_config.max_connections = 2;
    auto opened = memory::MemorySubstrate::open(home / "data" / "duskwell.db", memory_config, 0.1f);
    if (!opened) std::abort();
    memory_ = *opened;
    types::AgentManifest m;
    m.name = "fuzz-agent";
    auto id = *types::AgentId::from_str(kAgentId);
    auto entry = types::AgentEntry::spawned(id, "fuzz-agent", std::move(m), types::SessionId::generate(), std::nullopt,
                                            base::Timestamp::now());
    entry.state = types::AgentState::Running;
    if (!registry_.register_agent(std::move(entry))) std::abort();
  }

  std::shared_ptr<const types::KernelConfig> config() const override { return config_; }
  kernel::AgentRegistry& registry() override { return registry_; }
  const kernel::Supervisor& supervisor() const override { return supervisor_; }
  const kernel::AgentScheduler& scheduler() const override { return scheduler_; }
  std::shared_ptr<memory::MemorySubstrate> memory() const override { return memory_; }
  std::shared_ptr<const runtime::drivers::LlmCallMetrics> llm_metrics() const override { return metrics_; }
  types::AdaptiveEcoConfig adaptive_eco_config() const override { return config_->adaptive_eco; }
  void audit(std::string_view, api::AuditAction, std::string_view, std::string_view) override {}
  std::optional<std::vector<api::SkillSummary>> installed_skills() const override {
    return std::vector<api::SkillSummary>{};
  }
  void shutdown() override {}

 private:
  std::shared_ptr<const types::KernelConfig> config_;
  kernel::AgentRegistry registry_;
  kernel::Supervisor supervisor_;
  kernel::AgentScheduler scheduler_;
  std::shared_ptr<memory::MemorySubstrate> memory_;
  std::shared_ptr<runtime::drivers::LlmCallMetrics> metrics_ = std::make_shared<runtime::drivers::LlmCallMetrics>();
};

struct Daemon {
  std::filesystem::path home;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::shared_ptr<api::HttpServer> server;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;

  Daemon() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestovan-fuzz-http-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    home = tmpl;
    // A line per request would cost more than the request.
    spdlog::set_level(spdlog::level::warn);
    // Uploads go to the temporary directory: this one, removed at exit.
    ::setenv("TMPDIR", home.c_str(), 1);
    auto kernel = std::make_shared<FuzzKernel>(home / "home");
    auto bound = api::HttpServer::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    if (!bound) std::abort();
    server = *bound;
    api::RouterOptions options;
    options.rate_limit.burst = 1'000'000'000;
    auto built =
        asio::co_spawn(io, api::build_router(kernel, server->local_address(), std::move(options)), asio::use_future);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    server->start(built.get().router->service());
    port = server->local_address().port;
  }
  ~Daemon() {
    server->stop();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
};

Daemon& fuzz_daemon() {
  static auto* d = [] {
    auto* made = new Daemon();
    std::atexit([] { delete &fuzz_daemon(); });
    return made;
  }();
  return *d;
}

// Sends the bytes, ends the sending side, and reads until the server closes.
std::string exchange(std::uint16_t port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Closed with a reset: the client sends the first FIN, and tens of thousands of runs would
  // otherwise leave as many ports in TIME_WAIT and run out of them.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0,
             std::string("the server takes no connection: ") + std::strerror(errno));
  // The server may answer and close before it has read everything: a failed send is fine.
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[16 * 1024];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    FUZZ_CHECK(left > 0, "the server neither finished answering nor closed within 8 s");
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // closed (or reset after an answer to an unread body)
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Answers the server writes itself, before the router has seen the request, and that so
// carry no request id: an unreadable request, a late client, a body over its limit, header
// fields too large, no room for another connection.
bool server_status(unsigned status) {
  return status == 400 || status == 408 || status == 413 || status == 431 || status == 503;
}

// The answers one after another, as a client reads them. After a HEAD request only the
// first answer is checked: which answers have a body then depends on the requests.
void check_answers(std::string_view out, bool head_seen) {
  while (!out.empty()) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head_seen);
    beast::error_code ec;
    std::size_t used = 0;
    while (!parser.is_done()) {
      const std::size_t n = parser.put(asio::buffer(out.data() + used, out.size() - used), ec);
      used += n;
      if (ec == http::error::need_more || (!ec && n == 0)) {
        // The server closed mid-answer: only a streamed body may end so.
        FUZZ_CHECK(parser.is_header_done() && parser.chunked(), std::string(out.substr(0, 300)));
        return;
      }
      FUZZ_CHECK(!ec, ec.message() + ": " + std::string(out.substr(0, 300)));
    }
    const auto& res = parser.get();
    const unsigned status = res.result_int();
    FUZZ_CHECK(status >= 100 && status <= 599, std::string(out.substr(0, 300)));
    if (status == 101) return;  // what follows is the upgraded protocol
    if (status < 200) {         // "100 Continue" comes before the answer itself
      out.remove_prefix(used);
      continue;
    }
    // The CORS layer, outermost, answers preflight requests itself.
    const bool preflight = res.find("access-control-allow-methods") != res.end();
    FUZZ_CHECK(server_status(status) || preflight || res.find("x-request-id") != res.end(),
               std::string(out.substr(0, 300)));
    FUZZ_CHECK(status != 500 || res.body().find("\"Internal server error\"") == std::string::npos,
               std::string(out.substr(0, 600)));
    FUZZ_CHECK(res.body() != "Internal Server Error", std::string(out.substr(0, 300)));
    if (head_seen) return;
    out.remove_prefix(used);
  }
}

}  // namespace

extern "C" int FUZZ_ENTRY(http_request)(const std::uint8_t* data, std::size_t size) {
  auto& d = fuzz_daemon();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string out = exchange(d.port, bytes);
  check_answers(out, bytes.find("HEAD ") != std::string_view::npos);
  static unsigned runs = 0;
  if (++runs % 64 == 0) {
    const std::string health = exchange(d.port, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    FUZZ_CHECK(health.starts_with("HTTP/1.1 200"), health.substr(0, 300));
  }
  return 0;
}

}  // namespace fuzz_http_request
