#pragma once
// What the benchmarks share: the process's CPU time (every thread's, so work handed to io and
// blocking threads counts), and a kernel booted on a temp home against the in-process fake
// provider.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestovan/base/log.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "process_cpu.hpp"
#include "support/fake_provider.hpp"
#include "support/http_server.hpp"

namespace kestovan::bench {

// The CPU time the in-process fake provider's threads have spent, in microseconds.
inline double fake_cpu_us() {
  return std::chrono::duration<double, std::micro>(test::HttpTestServer::serving_cpu_time()).count();
}

// A kernel whose default model is the fake provider's OpenAI endpoint with the key in
// `key_env`, the local providers pointed at a closed port so nothing waits on them.
inline std::shared_ptr<kernel::DuskwellKernel> boot_bench_kernel(const test::FakeProvider& provider,
                                                                 const char* key_env,
                                                                 std::optional<std::string> api_key = std::nullopt) {
  types::KernelConfig c = types::KernelConfig::defaults();
  for (const char* local : {"ollama", "vllm", "lmstudio", "lemonade", "plixlang"})
    c.provider_urls[local] = "http://127.0.0.1:1";
  c.marrowix_workspace.run_export_on_startup = false;
  if (api_key) c.api_key = *api_key;
  c.default_model = {"openai", "gpt-4o-mini", key_env, provider.openai_base_url()};
  auto booted = kernel::DuskwellKernel::boot_with_config(std::move(c));
  if (!booted) throw std::runtime_error(booted.error().to_string());
  std::shared_ptr<kernel::DuskwellKernel> k = std::move(*booted);
  k->set_self_handle(k);
  return k;
}

// The rigs made so far, newest last; `KESTOVAN_BENCHMARK_MAIN` takes them down once the
// benchmarks have run, while everything they use still stands (after main returns, the
// statics a kernel uses may already be gone), so that their temp homes go with them.
inline std::vector<std::function<void()>>& rig_teardowns() {
  static std::vector<std::function<void()>> teardowns;
  return teardowns;
}

inline void destroy_shared_rigs() {
  auto& teardowns = rig_teardowns();
  while (!teardowns.empty()) {
    auto teardown = std::move(teardowns.back());
    teardowns.pop_back();
    teardown();
  }
}

// One rig for the whole program, made on first use and kept until the benchmarks end; logging
// is silenced after it is made, since the kernel's boot sets the level from its configuration.
template <typename Rig>
Rig& shared_rig() {
  static Rig* r = [] {
    auto* made = new Rig();
    base::init_logging("off");
    rig_teardowns().push_back([made] { delete made; });
    return made;
  }();
  return *r;
}

}  // namespace kestovan::bench

// Google Benchmark's main, then the shared rigs taken down.
#define KESTOVAN_BENCHMARK_MAIN()                                          \
  int main(int argc, char** argv) {                                        \
    ::benchmark::Initialize(&argc, argv);                                  \
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;    \
    ::benchmark::RunSpecifiedBenchmarks();                                 \
    ::benchmark::Shutdown();                                               \
    ::kestovan::bench::destroy_shared_rigs();                              \
    return 0;                                                              \
  }
