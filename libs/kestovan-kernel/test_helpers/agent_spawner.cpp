// Boots a kernel on the data home that KESTOVAN_HOME names and spawns agents until it is
// killed, each followed by the write-back of its agent.toml as the API makes it. Prints
// "booted" once, then "spawned" after each agent. Agent names are "r<round>-<count>", all of
// one length, so their identity files can be compared with a reference.

#include <fmt/core.h>

#include <cstdio>
#include <memory>
#include <string>

#include "kestovan/base/file.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/kernel/kernel.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string round = argv[1];
  kestovan::types::KernelConfig config = kestovan::types::KernelConfig::defaults();
  for (const char* local : {"ollama", "vllm", "lmstudio", "lemonade", "plixlang"})
    config.provider_urls[local] = "http://127.0.0.1:1";
  config.marrowix_workspace.run_export_on_startup = false;
  auto booted = kestovan::kernel::DuskwellKernel::boot_with_config(std::move(config));
  if (!booted) return 1;
  std::shared_ptr<kestovan::kernel::DuskwellKernel> kernel = std::move(*booted);
  kernel->set_self_handle(kernel);
  std::puts("booted");
  std::fflush(stdout);
  for (unsigned i = 0;; ++i) {
    kestovan::types::AgentManifest manifest;
    manifest.name = fmt::format("r{:0>2}-{:04}", round, i);
    auto id = kernel->spawn_agent_with_parent(manifest, std::nullopt);
    if (!id) return 1;
    auto entry = kernel->registry().get(*id);
    if (!entry) return 1;
    auto path = kernel->agent_toml_path(entry->name);
    auto text = kestovan::base::to_toml(entry->manifest);
    if (!path || !text) return 1;
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (!kestovan::base::write_file_atomic(*path, *text)) return 1;
    std::puts("spawned");
    std::fflush(stdout);
  }
}
