#pragma once
// Services the kernel reaches through small interfaces because their subsystems arrive in
// other libraries or later: each has an empty implementation that answers as a kernel with
// nothing of that kind would, and the kernel holds one of each until a real one is set.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/extensions/credential_vault.hpp"
#include "kestovan/kernel/delivery_tracker.hpp"
#include "kestovan/kernel/hands.hpp"
#include "kestovan/kernel/operator_terminal.hpp"
#include "kestovan/runtime/a2a/agent_card.hpp"
#include "kestovan/runtime/a2a/task_store.hpp"
#include "kestovan/runtime/audit/audit.hpp"
#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/agent_resources.hpp"
#include "kestovan/types/config/service_sections.hpp"
#include "kestovan/types/event.hpp"
#include "kestovan/types/orchestration.hpp"
#include "kestovan/types/scheduler.hpp"

namespace kestovan::memory {
struct PersistedInferControlPlane;
}
namespace kestovan::runtime::agent_loop {
class GraphMemoryWriter;
}

namespace kestovan::kernel {

namespace cron {
class CronScheduler;
}
struct Trigger;
struct TriggerPattern;

// One turn an event trigger asks for.
struct TriggerDispatch {
  types::AgentId agent_id;
  std::string prompt;
  std::optional<types::OrchestrationContext> context;
};

// Event triggers: which turns an event wakes.
class TriggerEngine {
 public:
  virtual ~TriggerEngine() = default;
  // The dispatches the event fires; a wake context without a budget of its own gets
  // `default_budget_ms`.
  virtual std::vector<TriggerDispatch> evaluate(const types::Event&, std::optional<std::uint64_t> default_budget_ms) {
    (void)default_budget_ms;
    return {};
  }
  // Registers a trigger for the agent from a proactive condition text, firing without
  // limit with `prompt`; false when the condition is not one the engine understands.
  virtual bool register_condition(const types::AgentId&, std::string_view condition, std::string prompt) {
    (void)condition, (void)prompt;
    return false;
  }
  // Drops every trigger of the agent; the number removed.
  virtual std::size_t remove_agent_triggers(const types::AgentId&) { return 0; }
  // Gives every trigger of `from` to `to`; the number moved.
  virtual std::size_t reassign_agent_triggers(const types::AgentId& from, const types::AgentId& to) {
    (void)from, (void)to;
    return 0;
  }
  // Removes the agent's triggers and answers them (as the engine stores them), in order.
  virtual std::vector<nlohmann::json> take_agent_triggers(const types::AgentId&) { return {}; }
  // Registers taken triggers again, bound to `agent` under fresh ids; the number registered.
  virtual std::size_t restore_triggers(const types::AgentId& agent, std::vector<nlohmann::json> triggers) {
    (void)agent, (void)triggers;
    return 0;
  }
  // Every trigger of every agent, in registration order.
  virtual std::vector<Trigger> list_all_triggers() const;
  // Stores an enabled trigger with that pattern (`max_fires` 0: no limit); its new id, or none
  // without an engine.
  virtual std::optional<base::Uuid> register_pattern(const types::AgentId& agent, TriggerPattern pattern,
                                                     std::string prompt_template, std::uint64_t max_fires);
  // False when there was no such trigger.
  virtual bool remove_trigger(const base::Uuid& id);
};

// The tamper-evident audit trail; without a database its entries live in memory only.
using AuditAction = runtime::audit::AuditAction;
using AuditLog = runtime::audit::AuditLog;

// Cron jobs of agents. Without a scheduler every operation is refused with kCronUnavailable.
inline constexpr std::string_view kCronUnavailable = "Cron scheduling is not available in this build";

class CronScheduler {
 public:
  virtual ~CronScheduler() = default;
  virtual bool available() const { return false; }
  // The job store the runner and the ticker work on; none without a scheduler.
  virtual std::shared_ptr<cron::CronScheduler> store() const { return nullptr; }
  // The job's id, or why it was refused.
  virtual std::expected<std::string, std::string> add_job(const types::AgentId&, const nlohmann::json& job) {
    (void)job;
    return std::unexpected(std::string(kCronUnavailable));
  }
  virtual std::vector<nlohmann::json> list_jobs(const types::AgentId&) { return {}; }
  // Removes one job of the agent; an error when the agent has no job with that id.
  virtual std::expected<void, std::string> remove_job(const types::AgentId&, const base::Uuid& job_id) {
    (void)job_id;
    return std::unexpected(std::string(kCronUnavailable));
  }
  // Drops every job of the agent; the number removed.
  virtual std::size_t remove_agent_jobs(const types::AgentId&) { return 0; }
  // Gives every job of `from` to `to`; the number moved.
  virtual std::size_t reassign_agent_jobs(const types::AgentId& from, const types::AgentId& to) {
    (void)from, (void)to;
    return 0;
  }
  // Removes the agent's jobs and answers them (as the scheduler stores them).
  virtual std::vector<nlohmann::json> take_agent_jobs(const types::AgentId&) { return {}; }
  // Stores taken jobs again for `agent`, their error counts reset; the number stored.
  virtual std::size_t restore_jobs(const types::AgentId& agent, std::vector<nlohmann::json> jobs) {
    (void)agent, (void)jobs;
    return 0;
  }
  // Writes the job file.
  virtual std::expected<void, std::string> persist() { return {}; }
  // Every job of every agent, in the store's order.
  virtual std::vector<types::CronJob> list_all_jobs() const { return {}; }
  // Stores a job already built (validated, limits enforced, next run computed by the store);
  // its id, or why it was refused.
  virtual std::expected<types::CronJobId, std::string> add_built_job(types::CronJob job, bool one_shot) {
    (void)job, (void)one_shot;
    return std::unexpected(std::string(kCronUnavailable));
  }
  // Removes the job whoever owns it; the removed job, or why not ("Cron job {} not found").
  virtual std::expected<types::CronJob, std::string> remove_job_by_id(const types::CronJobId& id) {
    (void)id;
    return std::unexpected(std::string(kCronUnavailable));
  }
};

// The offline learning aggregation that `learning_aggregate` cron jobs run; without one every
// run fails with kLearningAggregateUnavailable.
inline constexpr std::string_view kLearningAggregateUnavailable =
    "Offline learning aggregation is not available in this build";
class LearningAggregator {
 public:
  virtual ~LearningAggregator() = default;
  // False for this placeholder: boot then registers no nightly aggregation job.
  virtual bool available() const { return false; }
  // The aggregation report, or its error text. Blocking: the caller runs it off its task.
  virtual std::expected<nlohmann::json, std::string> run(const std::filesystem::path& home, bool all_agents,
                                                         std::string_view agent_id) {
    (void)home, (void)all_agents, (void)agent_id;
    return std::unexpected(std::string(kLearningAggregateUnavailable));
  }
};

// Per-agent background loops (periodic, continuous, proactive schedules).
class BackgroundExecutor {
 public:
  virtual ~BackgroundExecutor() = default;
  virtual void stop_agent(const types::AgentId&) {}
  // Starts the agent's loop for a schedule that is not reactive.
  virtual void start_agent(const types::AgentId&, std::string_view name, const types::ScheduleMode& schedule) {
    (void)name, (void)schedule;
  }
};

// Deletes inference-service sessions on a thread of its own; never waits, never fails.
class InferenceTeardown {
 public:
  virtual ~InferenceTeardown() = default;
  virtual void teardown_best_effort(std::vector<memory::PersistedInferControlPlane>) {}
};

// What an outbound chat adapter is handed to send.
struct ChannelOutbound {
  enum class Kind { Text, Image, File, FileData };
  Kind kind = Kind::Text;
  std::string text;  // Text: the message; Image, File: the media URL
  std::optional<std::string> caption;
  std::string file_name;
  std::string mime_type;
  std::vector<std::uint8_t> data;
};

class ChannelAdapter {
 public:
  virtual ~ChannelAdapter() = default;
  // Sends to `recipient`, in the thread when one is given; the adapter's error text.
  virtual boost::asio::awaitable<std::expected<void, std::string>> send(std::string recipient, ChannelOutbound content,
                                                                        std::optional<std::string> thread_id) = 0;
};

// The started outbound adapters by name; the channel bridge fills it.
class ChannelAdapterMap {
 public:
  void set(std::string name, std::shared_ptr<ChannelAdapter> adapter) {
    std::lock_guard lock(mutex_);
    adapters_[std::move(name)] = std::move(adapter);
  }
  void remove(const std::string& name) {
    std::lock_guard lock(mutex_);
    adapters_.erase(name);
  }
  std::shared_ptr<ChannelAdapter> get(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = adapters_.find(name);
    return it == adapters_.end() ? nullptr : it->second;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, adapter] : adapters_) out.push_back(name);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ChannelAdapter>> adapters_;
};

inline constexpr std::size_t kA2aTaskStoreLimit = 1000;

// External A2A agents found by discovery (`a2a_external_agents`): the key they were found
// under (the configured name at start, the discovery URL for the API's discover route) and
// the card each published.
class A2aAgentDirectory {
 public:
  using Entry = std::pair<std::string, runtime::a2a::AgentCard>;
  void replace(std::vector<Entry> agents) {
    std::lock_guard lock(mutex_);
    agents_ = std::move(agents);
  }
  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return agents_;
  }
  // (card name, card URL) of every agent, in list order.
  std::vector<std::pair<std::string, std::string>> list() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [key, card] : agents_) out.emplace_back(card.name, card.url);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> agents_;
};

// The operator's pseudo-terminal sessions; absent unless enabled at boot.
class OperatorTerminalRegistry {
 public:
  virtual ~OperatorTerminalRegistry() = default;
  // The redacted view of the agent's live session, or the refusal text.
  virtual std::expected<OperatorTerminalSnapshot, std::string> agent_snapshot_for_agent(const types::AgentId&) = 0;
  // Records a pending proposal on the session, or the refusal text.
  virtual std::expected<AgentCommandProposal, std::string> propose_agent_command(
      std::string_view session_id, const types::AgentId& agent, std::string_view command,
      std::optional<std::string> rationale) = 0;
  // The named session (when it is live and the agent's), else one of the agent's live
  // sessions, else a new one opened in `cwd`; or the refusal text.
  virtual std::expected<std::string, std::string> resolve_session_for_propose(const types::AgentId& agent,
                                                                              std::optional<std::string> session_id,
                                                                              std::filesystem::path cwd) = 0;
};

// Writes facts into an agent's graph memory.
class GraphMemoryWriter {
 public:
  virtual ~GraphMemoryWriter() = default;
  // The agent's graph-memory writer (creating its graph database), without a write hook;
  // null when it cannot be opened.
  virtual std::shared_ptr<runtime::agent_loop::GraphMemoryWriter> open_with_notify(std::string_view agent_id) {
    (void)agent_id;
    return nullptr;
  }
  virtual std::expected<void, std::string> record_fact(const types::AgentId&, std::string_view fact,
                                                       const std::vector<std::string>& tags) {
    (void)fact, (void)tags;
    return {};
  }
};

// MCP connections, integrations and the credential vault (their health is extension_health's).
class McpConnections {
 public:
  virtual ~McpConnections() = default;
  virtual std::vector<std::string> connected_servers() const { return {}; }
};
// Installed integrations (`integrations.toml`); the empty one has none installed. It guards
// itself: reloads and reads may come from several tasks.
class IntegrationRegistry {
 public:
  virtual ~IntegrationRegistry() = default;
  // Reads the installed integrations again: how many there are, or the reader's error text.
  virtual std::expected<std::size_t, std::string> load_installed() { return 0; }
  // One server entry per enabled installed integration that provides an MCP server, named by
  // the integration id.
  virtual std::vector<types::McpServerConfigEntry> mcp_server_entries() const { return {}; }
};
// The encrypted credential vault of the integrations library; the credential resolver holds
// it (none without a vault file that unlocked).
using CredentialVault = extensions::CredentialVault;

class MissionGraphStoreOpener;

// The kernel's set of such services; every slot is filled (the empty implementation at
// boot) except the operator terminal, which exists only when enabled, and the mission graph.
struct KernelServices {
  std::shared_ptr<TriggerEngine> triggers = std::make_shared<TriggerEngine>();
  std::shared_ptr<AuditLog> audit = std::make_shared<AuditLog>();
  std::shared_ptr<CronScheduler> cron = std::make_shared<CronScheduler>();
  std::shared_ptr<LearningAggregator> learning = std::make_shared<LearningAggregator>();
  std::shared_ptr<BackgroundExecutor> background = std::make_shared<BackgroundExecutor>();
  std::shared_ptr<InferenceTeardown> inference_teardown = std::make_shared<InferenceTeardown>();
  std::shared_ptr<HandRegistry> hands = std::make_shared<HandRegistry>();
  std::shared_ptr<GraphMemoryWriter> graph_writer = std::make_shared<GraphMemoryWriter>();
  std::shared_ptr<McpConnections> mcp_connections = std::make_shared<McpConnections>();
  std::shared_ptr<IntegrationRegistry> integrations = std::make_shared<IntegrationRegistry>();
  std::shared_ptr<OperatorTerminalRegistry> operator_terminal;
  std::shared_ptr<ChannelAdapterMap> channel_adapters = std::make_shared<ChannelAdapterMap>();
  std::shared_ptr<A2aAgentDirectory> a2a_agents = std::make_shared<A2aAgentDirectory>();
  // Tasks outside agents sent to this system's agents, in memory only.
  std::shared_ptr<runtime::a2a::A2aTaskStore> a2a_tasks =
      std::make_shared<runtime::a2a::A2aTaskStore>(kA2aTaskStoreLimit);
  // Outbound chat deliveries per agent; the channel bridge records them.
  std::shared_ptr<DeliveryTracker> deliveries = std::make_shared<DeliveryTracker>();
  // Agents' graph-memory databases, for the mission steps; empty until graph memory is built.
  std::shared_ptr<MissionGraphStoreOpener> mission_graph;
};

}  // namespace kestovan::kernel
