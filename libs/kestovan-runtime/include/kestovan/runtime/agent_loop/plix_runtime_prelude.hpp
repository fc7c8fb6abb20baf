// The PLIX runtime-engine prelude: when switched on for an agent, one in-process engine turn
// over the agent's graph memory runs before the ordinary loop, which goes on regardless; only
// the engine turn's telemetry comes back. Also the approval step the loop performs first, and
// the process-wide cache of engine bridges.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/memory/session.hpp"
#include "kestovan/runtime/agent_loop/neighbours/graph_memory.hpp"
#include "kestovan/runtime/agent_loop/neighbours/learning.hpp"
#include "kestovan/runtime/agent_loop/neighbours/plix_runtime.hpp"
#include "kestovan/runtime/agent_loop/neighbours/telemetry.hpp"
#include "kestovan/types/agent.hpp"
#include "kestovan/types/orchestration.hpp"
#include "kestovan/types/runtime_limits.hpp"

namespace kestovan::runtime {
class KernelHandle;
}

namespace kestovan::runtime::agent_loop {

inline constexpr std::string_view kPlixRuntimeEngineTool = "plix_runtime_engine";

// KESTOVAN_DISABLE_PLIX_RUNTIME_ENGINE holds an on word.
bool plix_runtime_engine_env_disabled();
// Off under the kill switch; otherwise the manifest flag, or PLIX_RUNTIME_ENGINE exactly "1".
bool plix_runtime_engine_switch_active(const types::AgentManifest& manifest);

// The cached bridge of the agent and cap, else a new one (construction errors are not cached).
std::expected<std::shared_ptr<PlixRuntimeBridge>, std::string> get_or_create_plix_runtime_bridge(
    std::string_view agent_id, std::shared_ptr<GraphMemoryWriter> writer, std::uint32_t delegation_cap,
    PlixRuntimeEngine& engine);

// Drops every cached bridge of the agent (all caps), for an agent that was removed.
void forget_plix_runtime_bridges(std::string_view agent_id);

// At most this many bridges stay cached; the least recently used one goes first.
inline constexpr std::size_t kPlixRuntimeBridgeCacheCapacity = 256;

struct PlixRuntimeBridgeMetrics {
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_misses = 0;
  std::uint64_t construct_failures = 0;
  std::uint64_t run_failures = 0;
};
PlixRuntimeBridgeMetrics plix_runtime_bridge_metrics();

// The loop's approval step before the prelude: true when the prelude may run this turn (no
// approval needed, no kernel, or approved); a refusal or a failed request logs and gives false.
// `loop_note` ends the two warnings, telling a streamed turn's lines apart.
boost::asio::awaitable<bool> plix_runtime_engine_approval(KernelHandle* kernel, const types::AgentManifest& manifest,
                                                          std::string_view agent_id, std::string_view user_message,
                                                          std::string_view loop_note = {});

struct PlixPreludeServices {
  PlixRuntimeEngine& engine;
  const ConversationGates& gates;
  LearningRecorder& recorder;
};

boost::asio::awaitable<std::optional<PlixBridgeTelemetry>> run_plix_runtime_engine_prelude(
    std::string user_message, std::string agent_id, const types::AgentManifest& manifest,
    std::shared_ptr<GraphMemoryWriter> writer, const types::EffectiveRuntimeLimits& limits,
    const types::OrchestrationContext* orchestration, const memory::Session& session, PlixPreludeServices services);

}  // namespace kestovan::runtime::agent_loop
