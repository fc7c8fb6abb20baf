// One event evaluated against 1,000 `content_match` triggers that do not match it, beside a
// plain loop of the same tests (the event's description and each needle lower-cased, then a
// substring search) over the same needles. BM_TriggerEvaluate alternates one of each per
// iteration and reports "cpu_ratio", the process CPU time (getrusage) of `evaluate` over that
// of the plain loop; the target is within 2x.

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/triggers.hpp"

namespace {

using namespace kestovan;

constexpr int kTriggers = 1000;

struct TriggerRig {
  kernel::LiveTriggerEngine engine;
  std::vector<std::string> needles;
  types::Event event = types::Event::create(
      types::AgentId::generate(), types::EventTarget(types::EventTargetAlternatives::Broadcast{}),
      types::EventPayload(types::AgentMessage{
          "The nightly report is ready for review in the shared folder", {}, types::MessageRole::Agent}));

  TriggerRig() {
    base::init_logging("warn");
    base::logger("kernel")->set_level(spdlog::level::warn);
    const auto agent = types::AgentId::generate();
    for (int i = 0; i < kTriggers; ++i) {
      needles.push_back("Deploy-Step-" + std::to_string(i));
      engine.register_trigger(agent, kernel::TriggerPattern{kernel::TriggerPattern::ContentMatch{needles.back()}},
                              "{{event}}", 0);
    }
  }
};

// The same tests written out by hand.
std::size_t plain_loop(const std::string& description, const std::vector<std::string>& needles) {
  std::size_t hits = 0;
  for (const auto& needle : needles) {
    const std::string hay = base::utf8::to_lower(description);
    if (hay.find(base::utf8::to_lower(needle)) != std::string::npos) ++hits;
  }
  return hits;
}

void BM_TriggerEvaluate(benchmark::State& state) {
  static TriggerRig rig;
  double evaluate_us = 0;
  double plain_us = 0;
  for (auto _ : state) {
    double t0 = bench::process_cpu_us();
    auto fired = rig.engine.evaluate(rig.event, std::nullopt);
    benchmark::DoNotOptimize(fired);
    double t1 = bench::process_cpu_us();
    // The plain side builds the description too, as evaluate does.
    auto hits = plain_loop(kernel::describe_event(rig.event), rig.needles);
    benchmark::DoNotOptimize(hits);
    double t2 = bench::process_cpu_us();
    evaluate_us += t1 - t0;
    plain_us += t2 - t1;
  }
  state.counters["evaluate_cpu_us"] = benchmark::Counter(evaluate_us, benchmark::Counter::kAvgIterations);
  state.counters["plain_cpu_us"] = benchmark::Counter(plain_us, benchmark::Counter::kAvgIterations);
  state.counters["cpu_ratio"] = plain_us > 0 ? evaluate_us / plain_us : 0;
}
BENCHMARK(BM_TriggerEvaluate)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
