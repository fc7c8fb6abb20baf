// A 20-step sequential workflow run through the kernel's `run_workflow` beside the same 20
// turns sent straight through the send entry, on one booted kernel (a real duskwell.db in a
// temp home) whose agent answers from the scripted fake provider in this process. Both sides
// make the same 20 model calls over loopback, so the difference is the workflow engine's
// share: the run table, the step loop, prompts, time limits, orchestration contexts and the
// end-of-run event. BM_WorkflowOverhead alternates one of each per iteration and reports
// "cpu_ratio", the process CPU time (getrusage) of the workflow over that of the plain turns,
// and "wall_ratio" beside it.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "bench_support.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/kernel/workflow/engine.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/agent_loop/agent_loop.hpp"
#include "support/fake_provider.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kestovan;
namespace asio = boost::asio;

constexpr int kSteps = 20;

struct Rig {
  test::TempHome home;
  test::EnvGuard key{"BENCH_WORKFLOW_KEY", "bench-key"};
  test::FakeProvider provider;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread runner{[this] { io.run(); }};
  std::shared_ptr<kernel::DuskwellKernel> k;
  types::AgentId agent;
  kernel::workflow::WorkflowId workflow;

  Rig() {
    k = bench::boot_bench_kernel(provider, "BENCH_WORKFLOW_KEY");
    types::AgentManifest m;
    m.name = "bench";
    agent = *k->spawn_agent_with_parent(m, std::nullopt);

    kernel::workflow::Workflow wf;
    wf.id = kernel::workflow::WorkflowId::generate();
    wf.name = "twenty steps";
    wf.created_at = base::Timestamp::now();
    for (int i = 0; i < kSteps; ++i) {
      kernel::workflow::WorkflowStep s;
      s.name = "step " + std::to_string(i + 1);
      s.agent = kernel::workflow::StepAgent::by_name("bench");
      s.prompt_template = "Continue: {{input}}";
      s.mode = kernel::workflow::StepModeAlternatives::Sequential{};
      wf.steps.push_back(std::move(s));
    }
    workflow = k->workflow_engine().register_workflow(std::move(wf));
  }
  ~Rig() {
    work.reset();
    io.stop();
    runner.join();
  }

  // Every iteration starts from an empty conversation, so both sides do the same work.
  void reset() {
    auto entry = k->registry().get(agent);
    (void)k->memory()->sessions().save_session(memory::Session::new_chat(entry->session_id, agent));
    // Enough answers for the steps and the session compaction a long conversation asks for.
    while (provider.pending() < kSteps + 5) provider.push(test::FakeReply::text("Step done."));
  }
  bool workflow_run() {
    auto r = asio::co_spawn(io, k->run_workflow(workflow, "Begin."), asio::use_future).get();
    return r.has_value();
  }
  bool plain_turns() {
    std::string input = "Begin.";
    for (int i = 0; i < kSteps; ++i) {
      auto r = asio::co_spawn(io, k->send_message(agent, "Continue: " + input), asio::use_future).get();
      if (!r) return false;
      input = r->response;
    }
    return true;
  }
};

Rig& rig() { return bench::shared_rig<Rig>(); }

void BM_WorkflowOverhead(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Clock::duration wf_wall{0}, plain_wall{0};
  double wf_cpu = 0, plain_cpu = 0;
  for (auto _ : state) {
    rig().reset();
    double c0 = bench::process_cpu_us();
    auto t0 = Clock::now();
    if (!rig().workflow_run()) state.SkipWithError("workflow run failed");
    auto t1 = Clock::now();
    double c1 = bench::process_cpu_us();
    rig().reset();
    double c2 = bench::process_cpu_us();
    auto t2 = Clock::now();
    if (!rig().plain_turns()) state.SkipWithError("turn failed");
    auto t3 = Clock::now();
    double c3 = bench::process_cpu_us();
    wf_wall += t1 - t0;
    plain_wall += t3 - t2;
    wf_cpu += c1 - c0;
    plain_cpu += c3 - c2;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["workflow_cpu_us"] = wf_cpu / n;
  state.counters["turns_cpu_us"] = plain_cpu / n;
  state.counters["cpu_ratio"] = wf_cpu / plain_cpu;
  state.counters["workflow_us"] = std::chrono::duration<double, std::micro>(wf_wall).count() / n;
  state.counters["turns_us"] = std::chrono::duration<double, std::micro>(plain_wall).count() / n;
  state.counters["wall_ratio"] = static_cast<double>(wf_wall.count()) / static_cast<double>(plain_wall.count());
}
BENCHMARK(BM_WorkflowOverhead)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

KESTOVAN_BENCHMARK_MAIN()
