#include "kestovan/runtime/agent_loop/plix_runtime_prelude.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "kestovan/base/lru_cache.hpp"
#include "kestovan/runtime/agent_loop/graph_memory_trace.hpp"
#include "kestovan/runtime/context/hooks.hpp"
#include "kestovan/runtime/env.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::agent_loop {

namespace {

struct BridgeCounters {
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> misses{0};
  std::atomic<std::uint64_t> construct_failures{0};
  std::atomic<std::uint64_t> run_failures{0};
};

BridgeCounters& bridge_counters() {
  static BridgeCounters counters;
  return counters;
}

struct BridgeCache {
  std::mutex mu;
  base::LruCache<std::string, std::shared_ptr<PlixRuntimeBridge>> entries{kPlixRuntimeBridgeCacheCapacity};
};

BridgeCache& bridge_cache() {
  static BridgeCache cache;
  return cache;
}

void bump(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

bool plix_runtime_engine_env_disabled() { return context::env_switch_on("KESTOVAN_DISABLE_PLIX_RUNTIME_ENGINE"); }

bool plix_runtime_engine_switch_active(const types::AgentManifest& manifest) {
  if (plix_runtime_engine_env_disabled()) return false;
  return manifest.plix_runtime_engine || env_var("PLIX_RUNTIME_ENGINE") == std::optional<std::string>("1");
}

std::expected<std::shared_ptr<PlixRuntimeBridge>, std::string> get_or_create_plix_runtime_bridge(
    std::string_view agent_id, std::shared_ptr<GraphMemoryWriter> writer, std::uint32_t delegation_cap,
    PlixRuntimeEngine& engine) {
  std::string key = fmt::format("{}:{}", agent_id, delegation_cap);
  auto& counters = bridge_counters();
  auto& cache = bridge_cache();
  {
    std::lock_guard lock(cache.mu);
    if (auto* cached = cache.entries.get(key)) {
      bump(counters.hits);
      return *cached;
    }
  }
  bump(counters.misses);
  auto built = engine.with_delegation_cap(std::move(writer), delegation_cap);
  if (!built) return std::unexpected(std::move(built.error()));
  {
    std::lock_guard lock(cache.mu);
    cache.entries.put(std::move(key), *built);
  }
  return std::move(*built);
}

void forget_plix_runtime_bridges(std::string_view agent_id) {
  std::string prefix = std::string(agent_id) + ":";
  auto& cache = bridge_cache();
  std::lock_guard lock(cache.mu);
  cache.entries.erase_if([&](const std::string& key) { return key.starts_with(prefix); });
}

PlixRuntimeBridgeMetrics plix_runtime_bridge_metrics() {
  auto& c = bridge_counters();
  return {c.hits.load(), c.misses.load(), c.construct_failures.load(), c.run_failures.load()};
}

boost::asio::awaitable<bool> plix_runtime_engine_approval(KernelHandle* kernel, const types::AgentManifest& manifest,
                                                          std::string_view agent_id, std::string_view user_message,
                                                          std::string_view loop_note) {
  if (!plix_runtime_engine_switch_active(manifest) || !kernel || !kernel->requires_approval(kPlixRuntimeEngineTool))
    co_return true;
  // Arguments are named before the await (g++ 12 mishandles temporaries inside co_await).
  std::string agent(agent_id);
  std::string tool(kPlixRuntimeEngineTool);
  // "chars" is the message's length in bytes, as every "chars" of the loop's texts.
  std::string summary =
      fmt::format("{} requests plix-runtime-engine (message {} chars)", manifest.name, user_message.size());
  nlohmann::json request = nlohmann::json::object();
  auto answer =
      co_await kernel->request_approval(std::move(agent), std::move(tool), std::move(summary), std::move(request));
  if (!answer) {
    log()->warn("plix-runtime-engine: approval request failed \u2014 continuing with Duskwell loop{} agent={} error={}",
                loop_note, manifest.name, answer.error());
    co_return false;
  }
  if (!*answer) {
    log()->warn("plix-runtime-engine: human approval denied \u2014 continuing with Duskwell loop{} agent={}", loop_note,
                manifest.name);
    co_return false;
  }
  co_return true;
}

boost::asio::awaitable<std::optional<PlixBridgeTelemetry>> run_plix_runtime_engine_prelude(
    std::string user_message, std::string agent_id, const types::AgentManifest& manifest,
    std::shared_ptr<GraphMemoryWriter> writer, const types::EffectiveRuntimeLimits& limits,
    const types::OrchestrationContext* orchestration, const memory::Session& session, PlixPreludeServices services) {
  if (!plix_runtime_engine_switch_active(manifest)) co_return std::nullopt;

  auto prior = services.gates.prior_user_text_after_append(session);
  const bool recent = services.gates.session_transcript_recent_tool_activity(session.messages);
  std::optional<std::string_view> prior_view;
  if (prior) prior_view = *prior;
  if (services.gates.conversation_only_planner_gate(user_message, prior_view, manifest, session, recent)) {
    log()->debug("plix-runtime-engine: skipping prelude for conversation-only turn agent={}", manifest.name);
    co_return std::nullopt;
  }
  if (!writer) {
    log()->warn("plix-runtime-engine: graph memory unavailable; continuing with Duskwell loop agent={}", manifest.name);
    co_return std::nullopt;
  }
  auto& counters = bridge_counters();
  auto bridge = get_or_create_plix_runtime_bridge(agent_id, writer, limits.max_agent_call_depth, services.engine);
  if (!bridge) {
    bump(counters.construct_failures);
    log()->warn("plix-runtime-engine: failed to construct bridge; continuing with Duskwell loop agent={} error={}",
                manifest.name, bridge.error());
    co_return std::nullopt;
  }
  TurnContext context{graph_memory_turn_trace_json(agent_id, orchestration, nullptr, nullptr)};
  auto outcome = (*bridge)->run_turn(agent_id, user_message, context);
  if (!outcome) {
    bump(counters.run_failures);
    if (outcome.error().find("graph validation") != std::string::npos) {
      std::string error = outcome.error();
      co_await services.recorder.record_plix_runtime_graph_validation_failure(session, std::move(error));
    }
    log()->warn("plix-runtime-engine: run_turn failed; continuing with Duskwell loop agent={} error={}", manifest.name,
                outcome.error());
    co_return std::nullopt;
  }
  writer->fire_write_hook("episode", std::nullopt);
  services.engine.log_mapped_end_turn_fields(manifest.name, *outcome);
  co_return outcome->telemetry;
}

}  // namespace kestovan::runtime::agent_loop
