#pragma once
// What the benchmarks share: the process's CPU time (every thread's, so work handed to io and
// blocking threads counts), and a kernel booted on a temp home against the in-process fake
// provider.

#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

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

// One rig for the whole program, made on first use and kept to the process's end; logging is
// silenced after it is made, since the kernel's boot sets the level from its configuration.
template <typename Rig>
Rig& shared_rig() {
  static Rig* r = [] {
    auto* made = new Rig();
    base::init_logging("off");
    return made;
  }();
  return *r;
}

}  // namespace kestovan::bench
