// The HTTP API under load: GET /api/commands with the API key through all seven layers and
// the router on 4 server threads (as the daemon runs them, an io_context each), beside a
// bare Beast server on 4 threads of one io_context answering the same body, under the same
// load in the same run. Reported per side: requests per second and the p50 and p99
// latencies, and the process's CPU time per request (getrusage, so the clients' share is in
// both sides alike); the API side also reports its share of the bare throughput.
// The limiter's budget is raised (a router setting) so the load measures work, not refusals.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "kestovan/api/server/http_server.hpp"
#include "kestovan/api/server/router.hpp"
#include "kestovan/base/io_pool.hpp"
#include "kestovan/base/log.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kestovan;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr unsigned kServerThreads = 4;
constexpr int kConnections = 32;
constexpr auto kDuration = std::chrono::seconds(1);
constexpr int kRounds = 7;
constexpr std::string_view kKey = "bench-key";

class BenchKernel final : public api::ApiKernel {
 public:
  explicit BenchKernel(const std::filesystem::path& home) : registry_(home) {
    auto c = types::KernelConfig::defaults();
    c.home_dir = home;
    c.api_key = std::string(kKey);
    config_ = std::make_shared<types::KernelConfig>(std::move(c));
  }
  std::shared_ptr<const types::KernelConfig> config() const override { return config_; }
  kernel::AgentRegistry& registry() override { return registry_; }
  const kernel::Supervisor& supervisor() const override { return supervisor_; }
  const kernel::AgentScheduler& scheduler() const override { return scheduler_; }
  std::shared_ptr<memory::MemorySubstrate> memory() const override { return nullptr; }
  std::shared_ptr<const runtime::drivers::LlmCallMetrics> llm_metrics() const override { return metrics_; }
  types::AdaptiveEcoConfig adaptive_eco_config() const override { return {}; }
  void audit(std::string_view, api::AuditAction, std::string_view, std::string_view) override {}
  std::optional<std::vector<api::SkillSummary>> installed_skills() const override {
    return std::vector<api::SkillSummary>{{"summarise", "Summarise a document"}, {"translate", "Translate text"}};
  }
  void shutdown() override {}

 private:
  std::shared_ptr<const types::KernelConfig> config_;
  kernel::AgentRegistry registry_;
  kernel::Supervisor supervisor_;
  kernel::AgentScheduler scheduler_;
  std::shared_ptr<runtime::drivers::LlmCallMetrics> metrics_ = std::make_shared<runtime::drivers::LlmCallMetrics>();
};

struct ServerThreads {
  asio::io_context io{static_cast<int>(kServerThreads)};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  void run() {
    for (unsigned i = 0; i < kServerThreads; ++i) threads.emplace_back([this] { io.run(); });
  }
  void stop() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    threads.clear();
  }
  ~ServerThreads() { stop(); }
};

// The bare server: one coroutine per connection, keep-alive, a fixed body.
asio::awaitable<void> bare_session(tcp::socket socket, std::shared_ptr<const std::string> body) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    http::response<http::string_body> res(http::status::ok, req.version());
    res.set(http::field::content_type, "application/json");
    res.body() = *body;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !req.keep_alive()) break;
  }
}

asio::awaitable<void> bare_accept(tcp::acceptor& acceptor, std::shared_ptr<const std::string> body) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    socket.set_option(tcp::no_delay(true));
    auto ex = socket.get_executor();
    asio::co_spawn(ex, bare_session(std::move(socket), body), asio::detached);
  }
}

struct LoadResult {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::uint64_t failures = 0;
  double cpu_us_per_request = 0;  // the whole process: server threads and clients
};

// kConnections keep-alive clients, one thread each, for kDuration.
LoadResult drive(std::uint16_t port, const std::string& request) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> failures{0};
  std::vector<std::vector<std::uint32_t>> latencies(kConnections);
  std::vector<std::thread> clients;
  const double cpu_before = bench::process_cpu_us();
  for (int i = 0; i < kConnections; ++i) {
    clients.emplace_back([&, i] {
      asio::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      s.set_option(tcp::no_delay(true));
      beast::flat_buffer buf;
      auto& lat = latencies[static_cast<std::size_t>(i)];
      lat.reserve(200000);
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        beast::error_code ec;
        asio::write(s, asio::buffer(request), ec);
        http::response<http::string_body> res;
        if (!ec) http::read(s, buf, res, ec);
        if (ec || res.result_int() != 200) {
          ++failures;
          break;
        }
        lat.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
      }
    });
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(kDuration);
  stop = true;
  for (auto& t : clients) t.join();
  const double cpu_used = bench::process_cpu_us() - cpu_before;
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<std::uint32_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  LoadResult r;
  r.failures = failures;
  if (all.empty()) return r;
  r.rps = static_cast<double>(all.size()) / secs;
  r.p50_us = all[all.size() / 2];
  r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  r.cpu_us_per_request = cpu_used / static_cast<double>(all.size());
  return r;
}

const std::string kRequest =
    "GET /api/commands HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(kKey) + "\r\n\r\n";

// As the daemon serves: each server thread runs its own io_context, the connections dealt
// among them.
struct ApiSide {
  test::TempDir home;
  base::IoPool pool{kServerThreads};
  std::shared_ptr<api::HttpServer> server;
  ApiSide() {
    server = *api::HttpServer::bind(pool.executor(), {asio::ip::make_address("127.0.0.1"), 0}, {}, pool.executors());
    api::RouterOptions options;
    options.rate_limit.burst = 1'000'000'000;
    options.rate_limit.emission_interval = std::chrono::nanoseconds(1);
    auto built = asio::co_spawn(
        pool.context(),
        api::build_router(std::make_shared<BenchKernel>(home.path()), server->local_address(), std::move(options)),
        asio::use_future);
    if (auto started = pool.start(); !started) throw std::runtime_error(started.error());
    server->start(built.get().router->service());
  }
  ~ApiSide() {
    server->stop();
    pool.stop();
  }
  std::uint16_t port() const { return server->local_address().port; }
};

struct BareSide {
  ServerThreads threads;
  tcp::acceptor acceptor{threads.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  explicit BareSide(std::shared_ptr<const std::string> body) {
    asio::co_spawn(threads.io, bare_accept(acceptor, std::move(body)), asio::detached);
    threads.run();
  }
  ~BareSide() { threads.stop(); }  // before the acceptor goes
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// The /api/commands body, taken from the API itself, so both sides send the same bytes.
std::string fetch_body(std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(s, asio::buffer(kRequest));
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return res.body();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Rounds alternate between the two servers, both up for the whole run, so that the load
// of a shared machine falls on both sides alike; the medians of the rounds are reported.
void BM_ApiCommandsBesideBareBeast(benchmark::State& state) {
  ApiSide api_side;
  BareSide bare_side(std::make_shared<const std::string>(fetch_body(api_side.port())));
  std::vector<double> api_rps, bare_rps, api_p50, api_p99, bare_p50, bare_p99, api_cpu, bare_cpu;
  std::uint64_t failures = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      auto b = drive(bare_side.port(), kRequest);
      auto a = drive(api_side.port(), kRequest);
      bare_rps.push_back(b.rps);
      bare_p50.push_back(b.p50_us);
      bare_p99.push_back(b.p99_us);
      api_rps.push_back(a.rps);
      api_p50.push_back(a.p50_us);
      api_p99.push_back(a.p99_us);
      bare_cpu.push_back(b.cpu_us_per_request);
      api_cpu.push_back(a.cpu_us_per_request);
      failures += a.failures + b.failures;
    }
    state.SetIterationTime(2.0 * kRounds * std::chrono::duration<double>(kDuration).count());
  }
  state.counters["api_rps"] = median(api_rps);
  state.counters["api_p50_us"] = median(api_p50);
  state.counters["api_p99_us"] = median(api_p99);
  state.counters["bare_rps"] = median(bare_rps);
  state.counters["bare_p50_us"] = median(bare_p50);
  state.counters["bare_p99_us"] = median(bare_p99);
  state.counters["api_cpu_us_per_req"] = median(api_cpu);
  state.counters["bare_cpu_us_per_req"] = median(bare_cpu);
  state.counters["share_of_bare"] = median(api_rps) / median(bare_rps);
  state.counters["failures"] = static_cast<double>(failures);
}

BENCHMARK(BM_ApiCommandsBesideBareBeast)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // The request-log layer stays in the pipeline; writing its lines to the terminal is not
  // what is measured.
  ::setenv("KESTOVAN_LOG", "warn", 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
