// Periodic maintenance (memory consolidation, metering cleanup) and the local provider probe
// of background start. Database work runs on the blocking pool so that a long pass never
// holds up the kernel's io_context threads.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kernel_internal.hpp"
#include "kestovan/base/blocking.hpp"
#include "kestovan/kernel/metering.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/llm/model_catalog.hpp"
#include "kestovan/runtime/llm/provider_health.hpp"

namespace kestovan::kernel {

namespace asio = boost::asio;

namespace {
constexpr std::uint32_t kUsageRetentionDays = 90;
}  // namespace

asio::awaitable<void> KernelBackground::metering_cleanup_pass(DuskwellKernel& k) {
  auto log = kernel_log();
  log->debug("Metering cleanup pass");
  std::shared_ptr<memory::UsageStore> store = k.metering()->store();
  auto job = [store] { return store->cleanup_old(kUsageRetentionDays); };  // named: see uv_install.cpp
  auto removed = co_await base::run_blocking(std::move(job));
  if (!removed) {
    log->warn("Metering cleanup failed: {}", removed.error().message);
  } else if (!*removed) {
    log->warn("Metering cleanup failed: {}", removed->error().to_string());
  } else if (**removed > 0) {
    log->info("Metering cleanup: removed {} old usage records", **removed);
  }
}

asio::awaitable<void> KernelBackground::consolidation_pass(DuskwellKernel& k) {
  auto log = kernel_log();
  log->debug("Memory consolidation pass");
  std::shared_ptr<memory::MemorySubstrate> memory = k.memory();
  auto report = co_await memory->consolidate();
  if (!report) {
    log->warn("Memory consolidation failed: {}", report.error().to_string());
  } else if (report->memories_merged > 0 || report->memories_decayed > 0) {
    log->info("Memory consolidation completed merged={} decayed={} duration_ms={}", report->memories_merged,
              report->memories_decayed, report->duration_ms);
  }
}

asio::awaitable<void> KernelBackground::probe_local_providers(DuskwellKernel& k) {
  using namespace asio::experimental::awaitable_operators;
  auto log = kernel_log();
  std::vector<std::pair<std::string, std::string>> targets;
  k.with_model_catalog([&](const runtime::llm::ModelCatalog& catalog) {
    // Keyless providers without a base URL are command-line tools, not servers to ask.
    for (const auto& p : catalog.providers())
      if (!p.key_required && !p.base_url.empty()) targets.emplace_back(p.id, p.base_url);
  });
  auto stop = k.supervisor().subscribe();
  for (const auto& [provider, base_url] : targets) {
    if (k.supervisor().is_shutting_down()) co_return;
    auto first = co_await (runtime::llm::probe_provider(provider, base_url) ||
                           stop.wait_for([](bool stopping) { return stopping; }));
    if (first.index() != 0) co_return;
    const runtime::llm::ProbeResult& probe = std::get<0>(first);
    if (!probe.reachable) {
      log->warn("Local provider offline provider={} error={}", provider, probe.error.value_or("unknown"));
      continue;
    }
    log->info("Local provider online provider={} models={} latency_ms={}", provider, probe.discovered_models.size(),
              probe.latency_ms);
    if (probe.discovered_models.empty()) continue;
    std::unique_lock lock(k.catalog_mutex_);
    k.model_catalog_->merge_discovered_models_with_tier(provider, probe.discovered_models, types::ModelTier::Local);
  }
}

}  // namespace kestovan::kernel
