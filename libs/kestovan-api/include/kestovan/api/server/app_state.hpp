#pragma once
// AppState: the shared state every route handler receives, built once by build_router.
//
// The kernel is reached through ApiKernel: the kernel object's services (configuration,
// agent registry, supervisor, scheduler, memory substrate, LLM call metrics) and the few
// operations only the kernel object itself performs (shutdown, audit entries, the live
// adaptive-eco settings, the installed skills). The daemon implements it over its kernel.
//
// Figures that belong to subsystems this library does not hold yet (counters of guards,
// learning, graph memory, usage-ledger summaries, the channel command table, the dashboard
// files) come through CounterSources, the channel command list and DashboardAssets; the
// defaults report empty figures.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/api/daemons/host_resources.hpp"
#include "kestovan/api/server/http.hpp"
#include "kestovan/base/sharded_map.hpp"
#include "kestovan/base/watch.hpp"
#include "kestovan/kernel/registry.hpp"
#include "kestovan/kernel/scheduler.hpp"
#include "kestovan/kernel/supervisor.hpp"
#include "kestovan/kernel/triggers.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/agent_loop/agent_loop.hpp"
#include "kestovan/runtime/audit/audit.hpp"
#include "kestovan/runtime/drivers/instrumenting_llm.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"
#include "kestovan/runtime/llm/provider_health.hpp"
#include "kestovan/types/adaptive_eco.hpp"
#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/config/kernel_config.hpp"
#include "kestovan/types/message.hpp"
#include "kestovan/types/scheduler.hpp"
#include "kestovan/types/tool.hpp"

namespace kestovan::runtime::llm {
class ModelCatalog;
}
namespace kestovan::runtime::media {
class MediaEngine;
}
namespace kestovan::kernel {
class DuskwellKernel;
}
namespace kestovan::kernel::cron {
class CronScheduler;
}

namespace kestovan::runtime::a2a {
class A2aTaskStore;
}

namespace kestovan::api {

class DashboardAssets;
class ChannelBridgeSlot;

// The audit trail's actions; the API records logins, configuration and credential changes.
using AuditAction = runtime::audit::AuditAction;

struct SkillSummary {
  std::string name;
  std::string description;
  bool operator==(const SkillSummary&) const = default;
};

// Figures the chat commands show (ApiKernel's chat-command block).

struct SessionUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost_usd = 0.0;
};

// Spend and limits (US dollars; a limit of 0 or less is no limit) of the three windows.
struct BudgetWindows {
  double hourly_spend = 0, hourly_limit = 0;
  double daily_spend = 0, daily_limit = 0;
  double monthly_spend = 0, monthly_limit = 0;
};

struct ContextSummary {
  std::string report;    // the rendered context report
  std::string pressure;  // "low", "medium", "high" or "critical"
};

struct PeerLine {
  std::string node_id;
  std::string address;  // host:port
  bool connected = false;
};

struct ExternalA2aAgent {
  std::string url;
  std::string name;
};

class ApiKernel {
 public:
  virtual ~ApiKernel() = default;

  // The live configuration (a snapshot; a reload publishes a new one).
  virtual std::shared_ptr<const types::KernelConfig> config() const = 0;
  virtual kernel::AgentRegistry& registry() = 0;
  virtual const kernel::Supervisor& supervisor() const = 0;
  virtual const kernel::AgentScheduler& scheduler() const = 0;
  virtual std::shared_ptr<memory::MemorySubstrate> memory() const = 0;
  virtual std::shared_ptr<const runtime::drivers::LlmCallMetrics> llm_metrics() const = 0;

  // The adaptive-eco settings in force, copied under the kernel's lock.
  virtual types::AdaptiveEcoConfig adaptive_eco_config() const = 0;
  // Appends one entry to the hash-chained audit trail; failures are the trail's own business.
  virtual void audit(std::string_view agent, AuditAction action, std::string_view detail, std::string_view outcome) = 0;
  // Name and description of every installed skill, in the registry's order; nothing when
  // the skill registry cannot be read.
  virtual std::optional<std::vector<SkillSummary>> installed_skills() const = 0;
  // Stops the kernel: agents suspended and saved, loops signalled. Synchronous.
  virtual void shutdown() = 0;

  // ---- messaging and sessions: the kernel's send entry, mid-turn channels, session lifecycle.
  // Errors are the kernel error's display text. The defaults answer for a kernel without
  // the operation: a clear error, no running loop, no speech.
  struct TurnRequest {
    types::AgentId agent;
    std::string text;
    std::optional<std::vector<types::ContentBlock>> blocks;
    std::optional<std::string> sender_id;
    std::optional<std::string> sender_name;
    std::optional<bool> voice_input;
    std::optional<types::Visibility> visibility;
  };
  struct StreamingTurn {
    runtime::llm::StreamReceiver events;
    // Awaited after the event channel closed: the turn's result (its figures), or its
    // error text when it failed.
    std::function<boost::asio::awaitable<std::expected<runtime::agent_loop::AgentLoopResult, std::string>>()> outcome;
  };
  struct Transcript {
    std::string text;
    std::string provider;
  };
  // One whole turn with the kernel's own bookkeeping (one turn per agent at a time).
  virtual boost::asio::awaitable<std::expected<runtime::agent_loop::AgentLoopResult, std::string>> send_message(
      TurnRequest turn);
  // Starts the turn as a kernel task that runs to its end whether or not the events are read.
  virtual boost::asio::awaitable<std::expected<StreamingTurn, std::string>> send_message_streaming(TurnRequest turn);
  // Whether a turn of the agent is running and takes side remarks.
  virtual bool turn_loop_active(const types::AgentId& agent) const;
  // Queues a side remark / a redirect for the running turn; false when none takes it.
  virtual bool inject_btw(const types::AgentId& agent, const std::string& text);
  virtual bool inject_redirect(const types::AgentId& agent, const std::string& text);
  virtual std::expected<nlohmann::json, std::string> list_agent_sessions(const types::AgentId& agent);
  virtual std::expected<nlohmann::json, std::string> create_agent_session(const types::AgentId& agent,
                                                                          std::optional<std::string> label);
  virtual std::expected<void, std::string> switch_agent_session(const types::AgentId& agent,
                                                                const types::SessionId& session);
  virtual std::expected<void, std::string> reset_session(const types::AgentId& agent);
  virtual std::expected<void, std::string> clear_agent_history(const types::AgentId& agent);
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> compact_agent_session(types::AgentId agent);
  // Speech to text of a stored audio file with the kernel's media engine.
  virtual boost::asio::awaitable<std::expected<Transcript, std::string>> transcribe_audio(std::filesystem::path file,
                                                                                          std::string mime,
                                                                                          std::uint64_t size);
  // The live local-voice settings.
  virtual types::LocalVoiceConfig local_voice_effective() const;
  // Synthesises speech with the local engines; the WAV bytes and the engine's name.
  virtual boost::asio::awaitable<std::expected<std::pair<std::string, std::string>, std::string>> synthesize_local_tts(
      std::string text);
  // The agent's delivery receipts, newest first, at most `limit` (JSON objects).
  virtual std::vector<nlohmann::json> delivery_receipts(const types::AgentId& agent, std::size_t limit) const;

  // ---- chat commands and agent management: the WebSocket chat's commands, the OpenAI
  // routes' catalog look-up, and the agent routes' kernel operations. The defaults answer
  // for a kernel without the operation (an error, nothing running, no peers).

  virtual std::expected<ContextSummary, std::string> context_report(const types::AgentId& id);
  virtual std::expected<void, std::string> set_agent_model(const types::AgentId& id, std::string model,
                                                           std::optional<std::string> provider);
  // True when a running turn was cancelled.
  virtual bool stop_agent_run(const types::AgentId& id);
  virtual bool has_running_turn(const types::AgentId& id) const;
  virtual std::expected<SessionUsage, std::string> session_usage_cost(const types::AgentId& id);
  virtual BudgetWindows budget_status() const;
  // Nothing until the peer node has started.
  virtual std::optional<std::vector<PeerLine>> peers() const;
  virtual std::vector<ExternalA2aAgent> external_a2a_agents() const;
  // The kernel's table of tasks sent by outside agents; null when the kernel keeps none.
  virtual std::shared_ptr<runtime::a2a::A2aTaskStore> a2a_task_store() const;
  // Runs `f` with the model catalog under its read lock; with null when there is none.
  virtual void with_model_catalog(const std::function<void(const runtime::llm::ModelCatalog*)>& f) const;
  // A new agent from the manifest, with a fresh id and no parent.
  virtual std::expected<types::AgentId, std::string> spawn_agent(types::AgentManifest manifest);
  // The verified manifest text of a signed manifest's JSON.
  virtual std::expected<std::string, std::string> verify_signed_manifest(std::string_view json);
  virtual std::expected<void, std::string> kill_agent(const types::AgentId& id);

  // ---- agent settings: the tool filters, skill and MCP server lists and the manifest of one
  // agent. Each setter checks, stores the change in the registry and saves the agent; the
  // defaults do that over registry() and memory(). Errors are the kernel error's display text.

  // A given list replaces the stored one as written, an absent list stays.
  virtual std::expected<void, std::string> set_agent_tool_filters(const types::AgentId& id,
                                                                  std::optional<std::vector<std::string>> allowlist,
                                                                  std::optional<std::vector<std::string>> blocklist);
  // An empty list assigns every installed skill / every MCP server; a non-empty one is
  // stored as given, each name checked.
  virtual std::expected<void, std::string> set_agent_skills(const types::AgentId& id, std::vector<std::string> skills);
  virtual std::expected<void, std::string> set_agent_mcp_servers(const types::AgentId& id,
                                                                 std::vector<std::string> servers);
  // The names of the host's configured MCP servers, and the tools of the connected ones.
  virtual std::vector<std::string> mcp_server_names() const;
  virtual std::vector<types::ToolDefinition> connected_mcp_tools() const;
  // The tools the agent's next turn offers its model, mode filter included; none for an
  // unknown agent.
  virtual std::optional<std::vector<types::ToolDefinition>> effective_llm_tool_definitions(const types::AgentId& id);
  struct ManifestUpdateError {
    enum class Kind : std::uint8_t { NotFound, NameMismatch, Other };
    Kind kind;
    std::string text;
  };
  // Replaces the running agent's manifest (its name must stay), clears its canonical session
  // and saves it; the entry as it is afterwards.
  virtual std::expected<types::AgentEntry, ManifestUpdateError> apply_agent_manifest_update(
      const types::AgentId& id, types::AgentManifest manifest);
  // How the agent's scheduled PLIX programs are limited on the host; null for an agent the
  // registry does not hold.
  virtual nlohmann::json scheduled_plix_host_adapter_info(const types::AgentId& id);

  // The kernel object itself, for the channel bridge and the routes built on the kernel's
  // own services (pairing, bindings, comms); none for a kernel that is not a DuskwellKernel.
  virtual std::shared_ptr<kernel::DuskwellKernel> duskwell() const { return nullptr; }
  // ---- cron jobs: the scheduler's job store (null: the kernel keeps none), the kernel
  // handle's create entry (its reply text), an on-demand run as a task of its own, and the
  // audit trail's newest entries. The defaults answer for a kernel without a scheduler.
  virtual std::shared_ptr<kernel::cron::CronScheduler> cron_store() const;
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> cron_create(std::string agent,
                                                                                      nlohmann::json body);
  virtual void start_cron_run(types::CronJob job);
  virtual std::vector<runtime::audit::AuditEntry> recent_audit(std::size_t n) const;

  // ---- event triggers (memory only). The list is the triggers' JSON, in the engine's order
  // (one agent's in its registration order); registering checks the agent first. The
  // defaults answer for a kernel without a trigger engine: none listed, none found.
  virtual nlohmann::json list_triggers(const std::optional<types::AgentId>& agent) const;
  virtual std::expected<base::Uuid, std::string> register_trigger(const types::AgentId& agent,
                                                                  kernel::TriggerPattern pattern,
                                                                  std::string prompt_template, std::uint64_t max_fires);
  virtual bool set_trigger_enabled(const base::Uuid& id, bool enabled);
  virtual bool remove_trigger(const base::Uuid& id);
};

// Speech to text of a stored audio file with the given engine (absent: "Media engine not available").
boost::asio::awaitable<std::expected<ApiKernel::Transcript, std::string>> transcribe_with(
    std::shared_ptr<const runtime::media::MediaEngine> engine, std::filesystem::path file, std::string mime,
    std::uint64_t size);

// One chat command of the channel bridge's table.
struct ChannelCommand {
  std::string name;  // without the "/"
  std::string description;
};

// The channel bridge's chat commands in their table order.
std::vector<ChannelCommand> default_channel_commands();

// The usage ledger's quota-block summary over a window.
struct QuotaBlockSummary {
  std::string window;  // "7d", or "all"
  std::uint64_t block_count = 0;
  std::uint64_t est_input_tokens_avoided = 0;
  std::uint64_t est_output_tokens_avoided = 0;
  double est_cost_avoided_usd = 0.0;
  std::map<std::string, nlohmann::json> by_reason;
};

// Process-wide figures of other subsystems that the status and metrics routes show.
struct CounterSources {
  std::function<nlohmann::json()> memory_context_metrics;
  std::function<nlohmann::json(std::size_t max)> latest_selection_debug;
  std::function<nlohmann::json()> inbox_contract_metrics;
  std::function<nlohmann::json()> failure_learning_metrics;
  std::function<nlohmann::json()> improvement_proposals_metrics;
  std::function<nlohmann::json()> post_turn_learning_metrics;
  std::function<nlohmann::json()> shell_guard_metrics;
  std::function<nlohmann::json()> resource_governance_metrics;
  std::function<nlohmann::json()> plix_integration_compile_flags;
  std::function<bool()> plix_runtime_engine_env_disabled;
  std::function<nlohmann::json()> plix_runtime_bridge_metrics;
  std::function<std::string()> planner_metrics_prometheus;
  std::function<std::string()> shell_guard_metrics_prometheus;
  // Usage-ledger summaries over `days` days; an error makes the status route use its
  // fallback figures.
  std::function<std::expected<nlohmann::json, std::string>(std::uint32_t days)> compression_summary;
  std::function<std::expected<nlohmann::json, std::string>(std::uint32_t days)> graph_memory_prompt_accounting;
  std::function<std::expected<QuotaBlockSummary, std::string>(std::uint32_t days)> quota_block_summary;

  // Zero counters, empty lists and texts, and ledger summaries that are not available.
  static CounterSources empty_figures();
};

// A value shared between handlers, read and replaced under a reader-writer lock.
template <class T>
class Guarded {
 public:
  explicit Guarded(T value) : value_(std::move(value)) {}
  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }
  template <class Fn>
  auto update(Fn&& fn) {
    std::unique_lock lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

struct AppState {
  AppState(std::shared_ptr<ApiKernel> k, SocketAddress listen, const types::KernelConfig& config);

  std::shared_ptr<ApiKernel> kernel;
  SocketAddress listen_addr;
  // Uptime is measured from here, not from kernel boot.
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();

  // Set to true by the shutdown route; the host that serves the router waits on a
  // receiver from on_shutdown() and then stops serving.
  base::WatchSender<bool> shutdown_notify = base::watch_channel(false).first;
  base::WatchReceiver<bool> on_shutdown() const { return shutdown_notify.subscribe(); }

  // Working copies of configuration sections that the channel and budget routes edit.
  Guarded<types::ChannelsConfig> channels_config;
  // The running channel bridge and the lock its reloads and the channel file edits share.
  std::shared_ptr<ChannelBridgeSlot> channel_bridge;
  Guarded<types::BudgetConfig> budget_config;

  // Caches of the marketplace and provider routes, and the per-address history of the
  // register-curated route. Never persisted.
  base::ShardedMap<std::string, std::pair<std::chrono::steady_clock::time_point, nlohmann::json>> skeinry_cache;
  runtime::llm::ProbeCache provider_probe_cache{std::chrono::seconds(60)};
  base::ShardedMap<std::string, std::vector<std::uint64_t>> register_curated_hits;

  std::shared_ptr<DashboardAssets> dashboard;
  std::vector<ChannelCommand> channel_commands;
  // The command list's fixed entries (chat and dashboard commands) as JSON text, encoded
  // once when the router is built.
  std::string fixed_command_entries;
  // The skill entries of the command list as JSON text, encoded again only when the
  // installed skills differ from the ones it was encoded from.
  struct SkillEntries {
    std::mutex mutex;
    std::vector<SkillSummary> skills;
    std::shared_ptr<const std::string> text;
  };
  mutable SkillEntries skill_command_entries;
  CounterSources counters;
  // The latest host-resource sample per agent, published by the resource collector.
  std::shared_ptr<AgentHostResources> host_resources = std::make_shared<AgentHostResources>();

  // Whole seconds since started_at.
  std::uint64_t uptime_seconds() const;
};

using AppStatePtr = std::shared_ptr<AppState>;

}  // namespace kestovan::api
