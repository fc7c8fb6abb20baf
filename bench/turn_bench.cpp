// A full agent turn through the kernel's send entry (turn lock, quota, session load, workspace,
// tools, prompt, driver resolution, the loop, and every record after it, on a real duskwell.db
// in a temp home) beside the agent loop alone with the same driver, session store and tool
// list. Both talk to the scripted fake provider over loopback, so the model's share is the
// same HTTP round trip. BM_TurnOverhead runs one of each per iteration and reports the ratio,
// and splits the full turn by the kernel's own clock into the send entry (lock, quota, lookup
// and its records after the turn), the phases before the loop, the loop, and the bookkeeping
// after it.
//
// Every turn here is a one-tool turn of the default agent (its whole built-in tool table and
// the kernel's full system prompt): the model asks for `file_list`, then answers. Beside the
// wall time, "cpu_us" is the CPU time of the whole process per turn (getrusage), since the
// turn runs on the io and blocking threads rather than the benchmark's own, and
// "cpu_without_fake_us" the same less the fake provider's serving threads.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "bench_support.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/kernel/turn_state.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/agent_loop/agent_loop.hpp"
#include "support/fake_provider.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kestovan;

// Adds the process CPU time spent in `turn` to `cpu_us`, and the same without the fake
// provider's threads (what a daemon would spend, the fake being another process there) to
// `own_us`.
template <typename F>
bool timed_cpu(double& cpu_us, double& own_us, F&& turn) {
  const double before = bench::process_cpu_us(), fake_before = bench::fake_cpu_us();
  const bool ok = turn();
  const double spent = bench::process_cpu_us() - before;
  cpu_us += spent;
  own_us += spent - (bench::fake_cpu_us() - fake_before);
  return ok;
}
namespace asio = boost::asio;

struct Rig {
  test::TempHome home;
  test::EnvGuard key{"BENCH_TURN_KEY", "bench-key"};
  test::FakeProvider provider;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread runner{[this] { io.run(); }};
  std::shared_ptr<kernel::DuskwellKernel> k;
  types::AgentId agent;
  types::AgentManifest manifest;
  memory::Session loop_session;
  std::vector<types::ToolDefinition> tools;
  runtime::llm::LlmDriverPtr driver;

  Rig() {
    k = bench::boot_bench_kernel(provider, "BENCH_TURN_KEY");
    types::AgentManifest m;
    m.name = "bench";
    agent = *k->spawn_agent_with_parent(m, std::nullopt);
    manifest = k->registry().get(agent)->manifest;
    tools = k->available_tools_with_registry(agent, nullptr);
    driver = *k->resolve_driver(manifest);
    loop_session = memory::Session::new_chat(types::SessionId::generate(), agent);
    // One turn untimed first, as the HTTP bench does: what the daemon sets up once for its
    // lifetime (the tokenizer's tables, first-use caches) is not a turn's cost.
    reset();
    if (!full_turn()) throw std::runtime_error("the warm-up turn failed");
  }
  ~Rig() {
    work.reset();
    io.stop();
    runner.join();
  }

  // Both conversations start each turn empty, so every turn does the same work.
  void reset() {
    loop_session.messages.clear();
    auto entry = k->registry().get(agent);
    (void)k->memory()->sessions().save_session(memory::Session::new_chat(entry->session_id, agent));
  }
  bool full_turn() {
    provider.push(test::FakeReply::tool_call("file_list", {{"path", "."}}));
    provider.push(test::FakeReply::text("Done."));
    auto r = asio::co_spawn(io, k->send_message(agent, "Say done."), asio::use_future).get();
    return r.has_value();
  }
  bool loop_only() {
    provider.push(test::FakeReply::tool_call("file_list", {{"path", "."}}));
    provider.push(test::FakeReply::text("Done."));
    runtime::agent_loop::AgentLoopInputs in;
    in.manifest = &manifest;
    in.user_message = "Say done.";
    in.session = &loop_session;
    in.memory = k->memory().get();
    in.driver = driver;
    in.available_tools = tools;
    in.runtime_limits = types::EffectiveRuntimeLimits::from_global_and_manifest(*k->live_runtime_limits(), manifest);
    auto r = asio::co_spawn(io, runtime::agent_loop::run_agent_loop(std::move(in)), asio::use_future).get();
    // The loop alone also saves the session once, as the turn does.
    if (r) (void)k->memory()->sessions().save_session(loop_session);
    return r.has_value();
  }
};

Rig& rig() { return bench::shared_rig<Rig>(); }

void BM_FullTurnThroughSendEntry(benchmark::State& state) {
  double cpu = 0, own = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rig().reset();
    state.ResumeTiming();
    if (!timed_cpu(cpu, own, [] { return rig().full_turn(); })) state.SkipWithError("turn failed");
  }
  state.counters["cpu_us"] = cpu / static_cast<double>(state.iterations());
  state.counters["cpu_without_fake_us"] = own / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FullTurnThroughSendEntry)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_AgentLoopAlone(benchmark::State& state) {
  double cpu = 0, own = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rig().reset();
    state.ResumeTiming();
    if (!timed_cpu(cpu, own, [] { return rig().loop_only(); })) state.SkipWithError("loop failed");
  }
  state.counters["cpu_us"] = cpu / static_cast<double>(state.iterations());
  state.counters["cpu_without_fake_us"] = own / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AgentLoopAlone)->Iterations(200)->Unit(benchmark::kMicrosecond);

// One of each per iteration, alternating, so both see the same machine state; the counter
// "ratio" is full turn time over loop time. The "turn_*" counters split the full turn, in
// microseconds per turn.
void BM_TurnOverhead(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Clock::duration full{0}, loop{0};
  double full_cpu = 0, loop_cpu = 0, full_own = 0, loop_own = 0;
  const kernel::TurnPhaseClock& phases = rig().k->turn_state().phase_clock;
  const std::int64_t prepare0 = phases.prepare_ns, loop0 = phases.loop_ns, book0 = phases.bookkeeping_ns;
  for (auto _ : state) {
    rig().reset();
    auto t0 = Clock::now();
    if (!timed_cpu(full_cpu, full_own, [] { return rig().full_turn(); })) state.SkipWithError("turn failed");
    auto t1 = Clock::now();
    if (!timed_cpu(loop_cpu, loop_own, [] { return rig().loop_only(); })) state.SkipWithError("loop failed");
    auto t2 = Clock::now();
    full += t1 - t0;
    loop += t2 - t1;
  }
  state.counters["full_cpu_us"] = full_cpu / static_cast<double>(state.iterations());
  state.counters["loop_cpu_us"] = loop_cpu / static_cast<double>(state.iterations());
  state.counters["full_cpu_without_fake_us"] = full_own / static_cast<double>(state.iterations());
  state.counters["loop_cpu_without_fake_us"] = loop_own / static_cast<double>(state.iterations());
  state.counters["ratio"] = static_cast<double>(full.count()) / static_cast<double>(loop.count());
  state.counters["full_us"] =
      std::chrono::duration<double, std::micro>(full).count() / static_cast<double>(state.iterations());
  state.counters["loop_us"] =
      std::chrono::duration<double, std::micro>(loop).count() / static_cast<double>(state.iterations());

  const auto per_turn_us = [&](std::int64_t ns) {
    return static_cast<double>(ns) / 1000.0 / static_cast<double>(state.iterations());
  };
  const double prepare = per_turn_us(phases.prepare_ns - prepare0);
  const double in_loop = per_turn_us(phases.loop_ns - loop0);
  const double bookkeeping = per_turn_us(phases.bookkeeping_ns - book0);
  const double full_us = state.counters["full_us"];
  state.counters["turn_entry_us"] = full_us - prepare - in_loop - bookkeeping;
  state.counters["turn_prepare_us"] = prepare;
  state.counters["turn_loop_us"] = in_loop;
  state.counters["turn_bookkeeping_us"] = bookkeeping;
}
BENCHMARK(BM_TurnOverhead)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

KESTOVAN_BENCHMARK_MAIN()
