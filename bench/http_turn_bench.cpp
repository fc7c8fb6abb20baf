// A whole one-tool turn over HTTP, as a user's client makes it: POST
// /api/agents/{id}/message through the API's router (its own loopback server, the real kernel
// behind it, the session saved), with the model served by the scripted fake provider on
// loopback. Beside it, in the same run and alternating with it, the floor: the same two model
// requests (the bytes the turn before sent) posted raw to the fake, each answered as in the turn.
// A fresh agent's first turns ask the model without the tool table (small talk, no tool use
// yet) until its memory of tool use keeps the tools on; the warm-up runs turns until the first
// request carries the table, so every turn measured is the default agent's full one.
//
// Reported: the p50 and p90 of each in microseconds, the turn's p50 less the floor's, and the
// process's CPU time per turn (getrusage) with and without the fake provider's serving
// threads (the fake is another process in a real deployment; the client's small share stays).
// And the daemon's threads' CPU over the whole loop per turn: what runs after an answer (the
// audit trail's writer, a save still landing) counts too, the client's and the reset's own
// thread and the fake's do not.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "kestovan/api/server/http_server.hpp"
#include "kestovan/api/server/kernel_adapter.hpp"
#include "kestovan/api/server/router.hpp"
#include "kestovan/base/io_pool.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/memory/substrate.hpp"
#include "support/fake_provider.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kestovan;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kApiKey = "bench-api-key";

// One keep-alive connection that posts and reads whole answers.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    socket_.set_option(tcp::no_delay(true));
  }
  // The answer's status.
  unsigned post(const std::string& target, const std::string& body,
                const std::vector<std::pair<std::string, std::string>>& headers) {
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    for (const auto& [name, value] : headers) req.set(name, value);
    req.body() = body;
    req.prepare_payload();
    http::write(socket_, req);
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res);
    return res.result_int();
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

struct HttpRig {
  test::TempHome home;
  test::EnvGuard key{"BENCH_HTTP_TURN_KEY", "bench-key"};
  test::FakeProvider provider;
  base::IoPool pool;  // the daemon's own: one worker per core
  std::shared_ptr<kernel::DuskwellKernel> k;
  std::shared_ptr<api::HttpServer> server;
  types::AgentId agent;
  std::string target;
  std::vector<std::pair<std::string, std::string>> auth;
  // The two model requests of one turn, as the fake received them.
  std::vector<test::RecordedRequest> model_requests;

  HttpRig() {
    k = bench::boot_bench_kernel(provider, "BENCH_HTTP_TURN_KEY", kApiKey);
    types::AgentManifest m;
    m.name = "bench";
    agent = *k->spawn_agent_with_parent(m, std::nullopt);
    if (auto started = pool.start(); !started) throw std::runtime_error(started.error());

    server = *api::HttpServer::bind(pool.executor(), {asio::ip::make_address("127.0.0.1"), 0}, {}, pool.executors());
    api::RouterOptions options;
    options.rate_limit.burst = 1'000'000'000;  // the load measures work, not refusals
    options.rate_limit.emission_interval = std::chrono::nanoseconds(1);
    auto built = asio::co_spawn(pool.context(),
                                api::build_router(api::make_api_kernel(k), server->local_address(), std::move(options)),
                                asio::use_future)
                     .get();
    server->start(built.router->service());
    target = "/api/agents/" + agent.to_string() + "/message";
    auth = {{"Authorization", std::string("Bearer ") + kApiKey}};

    // Turns until the first model request carries the tool table, learning their bytes.
    Client client(server->local_address().port);
    for (int turn = 0; turn < kMaxWarmUpTurns; ++turn) {
      reset();
      push_turn();
      if (client.post(target, R"({"message":"Say done."})", auth) != 200) throw std::runtime_error("turn failed");
      learn_model_requests();
      if (model_requests[0].body.find(R"("tools":)") != std::string::npos) break;
    }
  }
  // The last two model requests the fake received (the last turn's) become the floor's bytes;
  // the record is emptied so that it does not grow with every turn.
  void learn_model_requests() {
    auto calls = provider.model_calls();
    if (calls.size() < 2) throw std::runtime_error("the turn made fewer than two model calls");
    model_requests.assign(std::make_move_iterator(calls.end() - 2), std::make_move_iterator(calls.end()));
    provider.server().clear_requests();
  }
  static constexpr int kMaxWarmUpTurns = 100;
  ~HttpRig() {
    server->stop();
    pool.stop();
  }
  void push_turn() {
    provider.push(test::FakeReply::tool_call("file_list", {{"path", "."}}));
    provider.push(test::FakeReply::text("Done."));
  }
  // Every turn starts from an empty conversation, so each does the same work.
  void reset() {
    auto entry = k->registry().get(agent);
    (void)k->memory()->sessions().save_session(memory::Session::new_chat(entry->session_id, agent));
  }
};

// The calling thread's CPU time in microseconds.
double thread_cpu_us() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

void BM_TurnOverHttpBesideTheFloor(benchmark::State& state) {
  HttpRig* rig = &bench::shared_rig<HttpRig>();
  Client api(rig->server->local_address().port);
  Client fake(rig->provider.server().port());
  std::vector<std::pair<std::string, std::string>> fake_headers;
  for (const auto& [name, value] : rig->model_requests[0].headers)
    if (name == "Authorization" || name == "authorization") fake_headers.emplace_back(name, value);
  std::vector<double> turn_us, floor_us;
  double cpu = 0, own = 0;
  const double loop_cpu0 = bench::process_cpu_us(), loop_fake0 = bench::fake_cpu_us(), loop_self0 = thread_cpu_us();
  for (auto _ : state) {
    rig->reset();
    // The floor: the same two requests, raw.
    rig->push_turn();
    const auto f0 = Clock::now();
    for (const auto& r : rig->model_requests)
      if (fake.post(r.target, r.body, fake_headers) != 200) state.SkipWithError("raw round trip failed");
    floor_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - f0).count());

    rig->push_turn();
    const double cpu0 = bench::process_cpu_us(), fake0 = bench::fake_cpu_us();
    const auto t0 = Clock::now();
    if (api.post(rig->target, R"({"message":"Say done."})", rig->auth) != 200) state.SkipWithError("turn failed");
    turn_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    const double spent = bench::process_cpu_us() - cpu0;
    cpu += spent;
    own += spent - (bench::fake_cpu_us() - fake0);
    state.PauseTiming();
    rig->learn_model_requests();
    state.ResumeTiming();
  }
  const double loop_daemon = (bench::process_cpu_us() - loop_cpu0) - (bench::fake_cpu_us() - loop_fake0) -
                             (thread_cpu_us() - loop_self0);
  const double n = static_cast<double>(state.iterations());
  state.counters["turn_p50_us"] = percentile(turn_us, 0.5);
  state.counters["turn_p90_us"] = percentile(turn_us, 0.9);
  state.counters["floor_p50_us"] = percentile(floor_us, 0.5);
  state.counters["floor_p90_us"] = percentile(floor_us, 0.9);
  state.counters["over_floor_p50_us"] = state.counters["turn_p50_us"] - state.counters["floor_p50_us"];
  state.counters["cpu_us"] = cpu / n;
  state.counters["cpu_without_fake_us"] = own / n;
  state.counters["cpu_loop_daemon_us"] = loop_daemon / n;
}
BENCHMARK(BM_TurnOverHttpBesideTheFloor)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

KESTOVAN_BENCHMARK_MAIN()
