// The kernel's small orchestration services: agent pools and their workers, trace events
// kept and broadcast, contexts parked for an agent's next turn, and the quota tree of an
// agent's spawned descendants.

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>
#include <set>

#include "kernel_handle_impl.hpp"
#include "kernel_log.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/kernel/event_bus.hpp"
#include "kestovan/kernel/orchestration_trace.hpp"

namespace kestovan::kernel {

namespace fs = std::filesystem;

namespace {

// Gives the pool place back on every way out of a worker spawn, recording the worker when
// one was made.
class HeldPoolPlace {
 public:
  HeldPoolPlace(std::shared_ptr<DuskwellKernel> k, std::string pool) : k_(std::move(k)), pool_(std::move(pool)) {}
  ~HeldPoolPlace() { k_->agent_pool_workers().release_place(pool_, worker_); }
  HeldPoolPlace(const HeldPoolPlace&) = delete;
  HeldPoolPlace& operator=(const HeldPoolPlace&) = delete;
  void keep(types::AgentId worker) { worker_ = worker; }

 private:
  std::shared_ptr<DuskwellKernel> k_;
  std::string pool_;
  std::optional<types::AgentId> worker_;
};

// Every worker of a pool comes from one manifest, and so from one name; a second worker
// under that name would be refused, leaving a pool of several places with room for one.
// While the name is taken the worker gets the first free "<name>-<n>" (n from 2).
std::string worker_manifest_text(const AgentRegistry& registry, std::string text) {
  auto manifest = base::from_toml<types::AgentManifest>(text);
  if (!manifest || !registry.find_by_name(manifest->name)) return text;
  const std::string base_name = manifest->name;
  for (std::uint32_t n = 2; registry.find_by_name(manifest->name); ++n)
    manifest->name = fmt::format("{}-{}", base_name, n);
  auto renamed = base::to_toml(*manifest);
  return renamed ? std::move(*renamed) : text;
}

bool metadata_true(const types::AgentManifest& m, const std::string& key) {
  auto it = m.metadata.find(key);
  return it != m.metadata.end() && it->second.is_boolean() && it->second.get<bool>();
}

}  // namespace

// ---- agent pools ---------------------------------------------------------------------------

std::vector<nlohmann::json> KernelHandleImpl::list_agent_pools() {
  auto k = kernel();
  if (!k) return {};
  return k->list_agent_pools();
}

KernelHandleImpl::Async<runtime::SpawnedAgent> KernelHandleImpl::spawn_agent_pool_worker(
    std::string pool_name, std::optional<std::string> parent_id) {
  using R = KernelHandleImpl::Result<runtime::SpawnedAgent>;
  auto k = kernel();
  if (!k) co_return R(std::unexpected(std::string(kKernelGone)));
  const auto& pools = k->config().agent_pools;
  auto pool = std::find_if(pools.begin(), pools.end(),
                           [&](const types::AgentPoolConfigEntry& p) { return p.name == pool_name; });
  if (pool == pools.end()) co_return R(std::unexpected(fmt::format("Unknown agent pool: {}", pool_name)));
  const fs::path path =
      pool->manifest_path.string().starts_with("/") ? pool->manifest_path : k->config().home_dir / pool->manifest_path;
  const std::uint32_t max_instances = pool->max_instances;

  const AgentRegistry& registry = k->registry();
  auto live = [&registry](const types::AgentId& id) { return registry.get(id).has_value(); };
  if (!k->agent_pool_workers().try_hold_place(pool_name, max_instances, live))
    co_return R(std::unexpected(fmt::format("Pool {} is at max_instances ({})", pool_name, max_instances)));
  HeldPoolPlace place(k, pool_name);

  auto text = base::read_file(path);
  if (!text)
    co_return R(std::unexpected(fmt::format("read pool manifest {}: {}", path.string(), text.error().message())));
  std::string manifest_text = worker_manifest_text(k->registry(), std::move(*text));
  std::optional<std::string> parent = std::move(parent_id);
  auto spawned = co_await spawn_agent(std::move(manifest_text), std::move(parent));
  if (!spawned) co_return spawned;
  auto id = types::AgentId::from_str(spawned->first);
  if (!id) co_return R(std::unexpected(std::string("invalid agent id from spawn")));
  place.keep(*id);
  co_return spawned;
}

// ---- traces and parked contexts ------------------------------------------------------------

void KernelHandleImpl::record_orchestration_trace(types::OrchestrationTraceEvent event) {
  auto k = kernel();
  if (!k) return;
  k->orchestration_traces().push(event);
  // Broadcast from the kernel's runtime, never waited for; before the runtime runs the
  // event stays in the buffer only. Triggers do not watch trace events.
  auto ex = k->executor();
  if (!ex) return;
  const types::AgentId source = event.agent_id;
  auto broadcast = types::Event::create(source, types::EventTarget(types::EventTargetAlternatives::Broadcast{}),
                                        types::EventPayload(std::move(event)));
  std::shared_ptr<EventBus> bus = k->event_bus();
  boost::asio::co_spawn(
      *ex,
      [bus, broadcast = std::move(broadcast)]() mutable -> boost::asio::awaitable<void> {
        co_await bus->publish(std::move(broadcast));
      },
      boost::asio::detached);
}

KernelHandleImpl::Result<void> KernelHandleImpl::set_pending_orchestration_ctx(std::string_view agent_id,
                                                                               types::OrchestrationContext ctx) {
  auto k = kernel();
  if (!k) return std::unexpected(std::string(kKernelGone));
  auto id = resolve_agent_reference(*k, agent_id);
  if (!id) return std::unexpected(fmt::format("Agent not found: {}", agent_id));
  if (!ctx.remaining_budget_ms) ctx.remaining_budget_ms = k->default_orchestration_budget_ms();
  k->park_orchestration_context(*id, std::move(ctx));
  return {};
}

bool KernelHandleImpl::mission_substrate_enabled(std::string_view agent) {
  auto k = kernel();
  return k && k->mission_substrate_enabled(agent);
}

// ---- quota tree ----------------------------------------------------------------------------

namespace {

std::optional<types::OrchestrationQuotaTreeNode> quota_node(const DuskwellKernel& k, const AgentScheduler& scheduler,
                                                            const types::AgentId& id, std::set<types::AgentId>& path) {
  auto entry = k.registry().get(id);
  if (!entry) return std::nullopt;
  types::OrchestrationQuotaTreeNode node;
  node.agent_id = id;
  node.name = entry->name;
  types::OrchestrationQuotaSnapshot& q = node.quota;
  q.inherits_parent = metadata_true(entry->manifest, "inherit_parent_quota");

  const types::AgentId billing = k.llm_quota_billing_agent(id);
  auto payer = k.registry().get(billing);
  const types::AgentEntry& source = payer ? *payer : *entry;
  q.max_llm_tokens_per_hour = source.manifest.resources.max_llm_tokens_per_hour;
  q.max_tool_calls_per_minute = source.manifest.resources.max_tool_calls_per_minute;
  q.max_cost_per_hour_usd = source.manifest.resources.max_cost_per_hour_usd;
  q.used_llm_tokens = scheduler.used_tokens(source.id).value_or(0);
  if (payer && billing != id) q.llm_token_billing_agent_id = billing;

  q.max_subagents = entry->manifest.resources.max_subagents;
  q.active_subagents = static_cast<std::uint32_t>(entry->children.size());
  q.max_spawn_depth = entry->manifest.resources.max_spawn_depth;
  q.spawn_subtree_height = k.registry().spawn_subtree_height(id);

  // The path guards the recursion: a child link back to an ancestor is not followed again.
  path.insert(id);
  for (const auto& child : entry->children) {
    if (path.contains(child)) continue;
    if (auto sub = quota_node(k, scheduler, child, path)) node.children.push_back(std::move(*sub));
  }
  path.erase(id);
  return node;
}

}  // namespace

std::optional<types::OrchestrationQuotaTreeNode> DuskwellKernel::orchestration_quota_tree_node(
    const types::AgentId& id) const {
  std::set<types::AgentId> path;
  return quota_node(*this, scheduler_, id, path);
}

}  // namespace kestovan::kernel
