// The static fingerprint of a large inference request (an agent snapshot of a few hundred
// nodes, sixty tool contracts with their schemas, profiles and a sticky workflow) beside
// nlohmann's dump() of the same request as a JSON value, in the same run: the fingerprint
// builds the canonical value from the records, writes it sorted and hashes it, the baseline only
// writes an already built value. Counters give each one's process CPU time per call (getrusage,
// every thread) and their ratio; the aim is to stay within 1.5 times the baseline.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "process_cpu.hpp"
#include "tessik/provider_api/infer_session.hpp"

namespace {

using kestovan::bench::process_cpu_us;

using namespace tessik::provider_api;

InferRequest large_request() {
  InferRequest r;
  r.tenant_id = "tenant";
  r.session = SessionRef{"agent-1", "turn-9"};
  r.model = {"balanced", "plixlang/default"};
  for (int i = 0; i < 40; ++i) r.messages.push_back({i % 2 ? "assistant" : "user", std::string(400, 'm')});
  r.graph_context = GraphContext{{"episode one", "episode two"}, {"a fact"}, {"a procedure"}};
  for (int i = 0; i < 60; ++i) {
    Json schema = {{"type", "object"},
                   {"properties",
                    {{"path", {{"type", "string"}, {"description", "Path inside the workspace " + std::to_string(i)}}},
                     {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 1000}}},
                     {"ratio", {{"type", "number"}, {"default", 0.25 * i}}},
                     {"mode", {{"type", "string"}, {"enum", {"fast", "thorough", "dry_run"}}}}}},
                   {"required", {"path"}}};
    r.constraints.tool_contracts.push_back({"tool_" + std::to_string(i), std::move(schema)});
  }
  r.policy = {{"tool_1", "tool_2"}, {"tool_3"}, 2, std::nullopt};
  r.backend_preference = {BackendKind::LlamaCpp, BackendKind::Vllm};
  Json nodes = Json::array();
  for (int i = 0; i < 300; ++i)
    nodes.push_back({{"id", "node-" + std::to_string(i)},
                     {"kind", i % 3 ? "Fact" : "Episode"},
                     {"summary", "what the agent learned in turn " + std::to_string(i)},
                     {"confidence", 0.5 + i / 1000.0},
                     {"tags", {"alpha", "beta"}}});
  r.agent_snapshot = Json{{"agent_id", "agent-1"}, {"nodes", std::move(nodes)}, {"version", 3}};
  r.tool_patch_profiles = ToolPatchProfiles{{"research", {"tool_1", "tool_2"}}, {"write", {"tool_5"}}};
  r.sticky_workflow = WorkflowStickyState{true, {"tool_1"}, "research", 1767000000000, true};
  return r;
}

void BM_StaticFingerprint_vs_Dump(benchmark::State& state) {
  const InferRequest request = large_request();
  const Json as_value = value_form(request);
  constexpr int kBatch = 20;
  double fingerprint_cpu = 0, dump_cpu = 0;
  for (auto _ : state) {
    double t0 = process_cpu_us();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(as_value.dump());
    dump_cpu += process_cpu_us() - t0;
    t0 = process_cpu_us();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(infer_request_static_fingerprint(request));
    fingerprint_cpu += process_cpu_us() - t0;
  }
  const double n = static_cast<double>(state.iterations()) * kBatch;
  state.counters["dump_cpu_us"] = dump_cpu / n;
  state.counters["fingerprint_cpu_us"] = fingerprint_cpu / n;
  state.counters["fingerprint_x_dump"] = dump_cpu > 0 ? fingerprint_cpu / dump_cpu : 0;
}

BENCHMARK(BM_StaticFingerprint_vs_Dump)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
