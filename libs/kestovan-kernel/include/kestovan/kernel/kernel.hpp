#pragma once
// DuskwellKernel: the one kernel object of a process. Boot builds every member from a loaded
// configuration in a fixed order and leaves the kernel idle; the host then shares it, hands
// it a weak handle to itself and starts its background work once. Hot reload changes only
// the kernel's live copies of some sections; the boot configuration stays the reference for
// the kernel's whole life. Shutdown stops the background work and saves every agent.
//
//   auto booted = DuskwellKernel::boot_with_config(std::move(config));   // blocking
//   std::shared_ptr<DuskwellKernel> kernel = std::move(*booted);
//   kernel->set_self_handle(kernel);
//   kernel->start_background_agents(io.get_executor());
//   ...
//   kernel->shutdown();
//
// The kernel holds an exclusive lock on its data home from boot until it is destroyed, so a
// second kernel on the same home (in this process or another) is refused at boot.

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestovan/kernel/agent_pools.hpp"
#include "kestovan/kernel/capabilities.hpp"
#include "kestovan/kernel/config_reload.hpp"
#include "kestovan/kernel/credential_resolver.hpp"
#include "kestovan/kernel/data_home_lock.hpp"
#include "kestovan/kernel/error.hpp"
#include "kestovan/kernel/kernel_services.hpp"
#include "kestovan/kernel/mcp_startup.hpp"
#include "kestovan/kernel/registry.hpp"
#include "kestovan/kernel/scheduler.hpp"
#include "kestovan/kernel/supervisor.hpp"
#include "kestovan/kernel/triggers.hpp"
#include "kestovan/kernel/turn_state.hpp"
#include "kestovan/kernel/turn_types.hpp"
#include "kestovan/kernel/workflow/engine.hpp"
#include "kestovan/types/adaptive_eco.hpp"
#include "kestovan/types/config/kernel_config.hpp"
#include "kestovan/types/orchestration_trace.hpp"
#include "kestovan/types/tool.hpp"

namespace kestovan::base {
struct ChildSpec;
}
namespace kestovan::memory {
class MemorySubstrate;
class Session;
class ConversationTelemetryTurn;
}  // namespace kestovan::memory
namespace kestovan::runtime {
class KernelHandle;
}
namespace kestovan::runtime::agent_loop {
struct LoopPhase;
}
namespace kestovan::runtime::llm {
class LlmDriver;
class EmbeddingDriver;
class ModelCatalog;
class ToolList;
}  // namespace kestovan::runtime::llm
namespace kestovan::runtime::drivers {
class LlmDriverFactory;
}
namespace kestovan::runtime::context {
class HookRegistry;
struct ContextReport;
}  // namespace kestovan::runtime::context
namespace kestovan::runtime::web {
struct WebToolsContext;
}
namespace kestovan::runtime::media {
struct MediaServices;
}
namespace kestovan::runtime::tools {
class AgentPidRegistry;
class McpConnectionList;
class ProcessManager;
}  // namespace kestovan::runtime::tools
namespace kestovan::runtime {
class KernelHandle;
class PeerHandle;
struct TerminalCommandEvent;
}  // namespace kestovan::runtime

namespace kestovan::extensions {
class HealthMonitor;
}

namespace kestovan::runtime::browser {
class BrowserManager;
}

namespace kestovan::kernel {

struct StreamingTurn;

class ApprovalManager;
class AuthManager;
class AutoReplyEngine;
class ConversationTelemetryRuntime;
class EventBus;
using HealthMonitor = extensions::HealthMonitor;
class McpChangeLock;
class McpConnector;
class MeteringEngine;
class WorkflowFileSink;
class OrchestrationTraceBuffer;
class PairingManager;
class SkillRegistry;
struct LoadedSkill;
class ToolListCache;

// Periods of the kernel's periodic maintenance and how long shutdown waits for the
// background tasks. The defaults are the system's; tests shorten them before the start.
struct BackgroundTimings {
  std::chrono::milliseconds metering_cleanup_period{std::chrono::hours(24)};
  // Absent: memory.consolidation_interval_hours.
  std::optional<std::chrono::milliseconds> consolidation_period;
  std::chrono::milliseconds shutdown_wait{std::chrono::seconds(10)};
  std::chrono::milliseconds mission_stall_check_period{std::chrono::seconds(30)};
  // What one second of the extension reconnect settings lasts.
  std::chrono::milliseconds extension_health_second{std::chrono::seconds(1)};
  // Before the WhatsApp gateway's first and second restart.
  std::array<std::chrono::milliseconds, 2> whatsapp_restart_delays{std::chrono::seconds(5), std::chrono::seconds(10)};
  // What the hour that bounds a workflow run lasts.
  std::chrono::milliseconds workflow_run_hour{std::chrono::hours(1)};
  // Between two passes of the cron ticker.
  std::chrono::milliseconds cron_tick_period{std::chrono::seconds(15)};
  // What one second of the background loops' intervals lasts, and the pause between the
  // starts of two background agents.
  std::chrono::milliseconds background_loop_second{std::chrono::seconds(1)};
  std::chrono::milliseconds background_start_pause{std::chrono::milliseconds(500)};
  // Between two heartbeat cycles; the seconds between two recoveries of one agent and between
  // two announced failures of one agent.
  std::chrono::milliseconds heartbeat_check_period{std::chrono::seconds(30)};
  std::uint64_t heartbeat_recovery_cooldown_secs = 60;
  std::uint64_t heartbeat_notify_window_secs = 300;
};

// What a finished workflow run gives its caller.
struct WorkflowRunOutput {
  workflow::WorkflowRunId run_id;
  std::string output;
};

// What an embedding host changes about boot.
struct BootOptions {
  // The host chose the listen address itself: DUSKWELL_LISTEN does not replace `api_listen`.
  bool ignore_listen_env = false;
  // The credential pairs of the dotenv layer, read by the host; none: the data home's `.env`.
  std::optional<CredentialResolver::Dotenv> dotenv;
};

class DuskwellKernel {
 public:
  // Builds the kernel, taking the data-home lock itself. The only failures are the boot
  // failures "Boot failed: {}" for a data home held by another kernel, a data directory
  // that cannot be created ("Failed to create data dir: {}") and a main database that
  // cannot be opened ("Memory init failed: {}").
  static KernelResult<std::unique_ptr<DuskwellKernel>> boot_with_config(types::KernelConfig config);
  // The same with the lock the caller already took (the daemon takes it before it reads
  // the configuration). A lock on another folder than `home_dir` is kept and a lock on
  // `home_dir` is taken as well.
  static KernelResult<std::unique_ptr<DuskwellKernel>> boot_with_config(types::KernelConfig config, DataHomeLock lock);
  // The same with the lock taken here and the host's boot options.
  static KernelResult<std::unique_ptr<DuskwellKernel>> boot_with_config(types::KernelConfig config,
                                                                        BootOptions options);

  ~DuskwellKernel();
  DuskwellKernel(const DuskwellKernel&) = delete;
  DuskwellKernel& operator=(const DuskwellKernel&) = delete;

  // Stores the weak handle once; a later call keeps the first.
  void set_self_handle(std::weak_ptr<DuskwellKernel> handle);
  // The shared kernel, or null before set_self_handle (or once it is gone).
  std::shared_ptr<DuskwellKernel> self() const;

  // Turns the booted kernel into a running one: starts the background tasks on `executor`
  // (each holds its own strong reference) and returns without waiting for them. Called
  // once, after set_self_handle.
  void start_background_agents(const boost::asio::any_io_executor& executor);

  // Sets the shutdown signal, waits (at most `shutdown_wait`) for the background tasks,
  // then marks every agent suspended and saves it. Call it from outside the kernel's
  // io_context threads: it blocks. The database and the data-home lock are released when
  // the kernel is destroyed.
  void shutdown();

  // Reads config.toml again and applies what can be applied live. Errors: "Config file not
  // found", "Config file could not be used, keeping the running configuration: {}" (a file
  // that cannot be read, parsed or fitted), "Validation failed: {}".
  std::expected<ReloadPlan, std::string> reload_config();
  // Applies the plan's hot actions to the live members; an action this build cannot apply
  // moves from the plan's hot actions to its restart reasons ("{action} is not applied live
  // in this build").
  void apply_hot_actions(ReloadPlan& plan, const types::KernelConfig& next);
  void reload_skills();
  // The installed skills as they stand, copied under the registry's read lock, in its order.
  std::vector<LoadedSkill> installed_skills() const;
  types::LocalVoiceConfig local_voice_effective() const;
  std::expected<void, std::string> sync_local_voice_from_config_file();

  // Creates, registers and persists an agent with its workspace and identity files.
  KernelResult<types::AgentId> spawn_agent_with_parent(types::AgentManifest manifest,
                                                       std::optional<types::AgentId> parent,
                                                       std::optional<types::AgentId> fixed_id = std::nullopt);

  // ---- message entry and turn bookkeeping (send_message.cpp, agent_turn.cpp and the turn
  // modules beside them) -------------------------------------------------------------------
  // The non-streaming road: one turn per agent at a time, in arrival order; returns after the
  // turn and its bookkeeping. `send_message` uses the kernel's own handle when it is set.
  boost::asio::awaitable<TurnResult> send_message(types::AgentId agent_id, std::string message);
  boost::asio::awaitable<TurnResult> send_message_with_handle(types::AgentId agent_id, std::string message,
                                                              std::shared_ptr<runtime::KernelHandle> kernel_handle,
                                                              std::optional<std::string> sender_id,
                                                              std::optional<std::string> sender_name);
  boost::asio::awaitable<TurnResult> send_message_with_handle_and_blocks(
      types::AgentId agent_id, std::string message, std::shared_ptr<runtime::KernelHandle> kernel_handle,
      std::optional<std::vector<types::ContentBlock>> content_blocks, std::optional<std::string> sender_id,
      std::optional<std::string> sender_name, std::optional<types::OrchestrationContext> orchestration_ctx,
      std::optional<AdaptiveWorkflowOverrides> workflow_overrides,
      std::optional<MessageTurnConstraints> turn_constraints);
  // One LLM turn; the caller holds the agent's turn lock.
  boost::asio::awaitable<TurnResult> execute_llm_agent(types::AgentEntry entry, types::AgentId agent_id,
                                                       std::string message,
                                                       std::shared_ptr<runtime::KernelHandle> kernel_handle,
                                                       std::optional<std::vector<types::ContentBlock>> content_blocks,
                                                       std::optional<std::string> sender_id,
                                                       std::optional<std::string> sender_name,
                                                       std::optional<types::OrchestrationContext> orchestration_ctx,
                                                       std::optional<AdaptiveWorkflowOverrides> workflow_overrides,
                                                       std::optional<MessageTurnConstraints> turn_constraints);
  // The streaming road: the same one-turn-per-agent order as the plain road, from before the
  // session load to the end of the turn's bookkeeping. Every refusal comes back here, before
  // any event; then the turn runs in a task of its own (see streaming_turn.hpp).
  boost::asio::awaitable<KernelResult<StreamingTurn>> send_message_streaming(
      types::AgentId agent_id, std::string message, std::shared_ptr<runtime::KernelHandle> kernel_handle,
      std::optional<std::string> sender_id, std::optional<std::string> sender_name,
      std::optional<std::vector<types::ContentBlock>> content_blocks,
      std::optional<types::OrchestrationContext> orchestration_ctx,
      std::optional<MessageTurnConstraints> turn_constraints);
  // Mid-turn steering of the agent's running LLM turn: false when no running turn takes it
  // (none running, its loop gone, or the channel full). Never waits.
  bool inject_btw(const types::AgentId& agent_id, std::string text);
  bool inject_redirect(const types::AgentId& agent_id, std::string text);
  // Aborts the agent's running LLM turn, on either road: true when there was one.
  KernelResult<bool> stop_agent_run(const types::AgentId& agent_id);
  // Broadcasts the reply preview (none for workflow steps or a blank reply).
  boost::asio::awaitable<void> maybe_emit_agent_assistant_reply_notification(
      types::AgentId agent_id, std::string agent_name, std::string reply_text,
      std::optional<types::OrchestrationContext> orchestration_ctx);

  // The driver a turn of this manifest talks to, fallbacks wrapped around it.
  KernelResult<std::shared_ptr<runtime::llm::LlmDriver>> resolve_driver(const types::AgentManifest& manifest) const;

  // Quota blocks and the billing agent.
  types::AgentId llm_quota_billing_agent(const types::AgentId& agent) const;
  static std::string_view map_quota_block_reason(std::string_view refusal);
  static std::uint64_t rough_quota_block_tokens_from_incoming(std::size_t message_bytes,
                                                              const std::vector<types::ContentBlock>* blocks);
  void record_quota_block_best_effort(const types::AgentId& agent, std::string_view reason,
                                      std::optional<std::string> model, std::uint64_t est_input_tokens,
                                      std::uint64_t est_output_tokens) const;
  void record_duskwell_quota_exceeded_best_effort(const types::AgentId& billing_agent,
                                                  const types::DuskwellError& error, std::size_t message_bytes,
                                                  const std::vector<types::ContentBlock>* blocks) const;
  void record_conversation_quota_block_best_effort(const types::AgentId& agent, const types::SessionId& session,
                                                   const std::string& agent_name, const std::string& message,
                                                   const std::optional<std::string>& channel_hint,
                                                   std::string_view source, const std::string& detail);
  struct SessionUsage {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    double cost_usd = 0.0;
  };
  KernelResult<SessionUsage> session_usage_cost(const types::AgentId& agent) const;

  // The tools a turn of the agent offers its model (without the permission-mode filter).
  std::vector<types::ToolDefinition> available_tools_with_registry(const types::AgentId& agent,
                                                                   const SkillRegistry* skills) const;
  // The same with the mode filter, as the list shared with the agent's earlier turns when it
  // came out the same.
  runtime::llm::ToolList turn_tool_list(const types::AgentId& agent, types::AgentMode mode,
                                        const SkillRegistry* skills) const;
  // The same with the workspace's skills and the mode filter; none for an unknown agent.
  std::optional<std::vector<types::ToolDefinition>> effective_llm_tool_definitions(const types::AgentId& agent) const;
  bool mission_substrate_enabled(std::string_view agent) const;

  // Conversation telemetry runs of turns.
  std::shared_ptr<memory::ConversationTelemetryTurn> begin_conversation_telemetry_turn(
      const types::AgentId& agent, const types::SessionId& session, const std::string& agent_name,
      const std::string& message, const std::optional<std::string>& channel_hint);
  void finish_conversation_telemetry_ok(const types::AgentId& agent,
                                        const std::shared_ptr<memory::ConversationTelemetryTurn>& turn,
                                        const runtime::agent_loop::AgentLoopResult& result,
                                        std::optional<std::string> usage_event_id, double estimated_cost_usd);

  // Efficient mode of a turn, decided before the loop and recorded after it.
  void apply_efficient_mode_and_adaptive_eco(types::AgentManifest& manifest, std::string_view message,
                                             const std::optional<types::OrchestrationContext>& orchestration_ctx,
                                             const types::AgentId& agent);
  void persist_adaptive_eco_telemetry(const types::AgentId& agent, const types::AgentManifest& manifest,
                                      std::optional<float> semantic_score, std::optional<float> adaptive_confidence,
                                      std::optional<types::EcoCounterfactualReceipt> counterfactual) const;

  // Host meta on the turn's last assistant message, then the session save (a failure is logged).
  void attach_turn_host_meta_and_save_session(memory::Session& session, std::size_t first_index,
                                              const runtime::agent_loop::AgentLoopResult& result,
                                              std::uint64_t original_tokens_est,
                                              std::uint64_t compressed_tokens_est) const;

  // Loop phases as the heartbeat reads them (loop_phase.hpp builds the loops' callback).
  void record_agent_loop_phase(const types::AgentId& agent, const runtime::agent_loop::LoopPhase& phase);

  TurnState& turn_state() { return *turn_state_; }
  // ---- kernel handle --------------------------------------------------------------------
  // The runtime's handle on this kernel (it holds the kernel weakly); null before
  // set_self_handle or once the kernel is gone.
  std::shared_ptr<runtime::KernelHandle> kernel_handle() const;
  // The provider's base URL: a `provider_urls` entry first, else the catalog's non-empty one.
  std::optional<std::string> lookup_provider_url(std::string_view provider) const;
  // Evaluates the event triggers, publishes the event, then starts the fired turns (none
  // before set_self_handle); the dispatches, for inspection.
  boost::asio::awaitable<std::vector<TriggerDispatch>> publish_event(types::Event event);
  // The live `runtime_limits.orchestration_default_budget_ms`.
  std::optional<std::uint64_t> default_orchestration_budget_ms() const;
  // The peer wire protocol's handle on this kernel; null as kernel_handle is.
  std::shared_ptr<runtime::PeerHandle> peer_handle() const;
  // Removes the agent from the registry and every service that holds it, then its rows.
  KernelResult<void> kill_agent(const types::AgentId& id);
  // Registers an event trigger for a registered agent (the API's trigger route): its id, or
  // "Agent not found: {}" without registering anything.
  KernelResult<base::Uuid> register_trigger(const types::AgentId& agent, TriggerPattern pattern,
                                            std::string prompt_template, std::uint64_t max_fires);
  // Parks the context for the agent's next turn that brings none (a later one replaces it).
  void park_orchestration_context(const types::AgentId& id, types::OrchestrationContext ctx);
  std::optional<types::OrchestrationContext> take_pending_orchestration_context(const types::AgentId& id);
  // The workers spawned from an agent pool, in spawn order.
  std::vector<types::AgentId> pool_workers(const std::string& pool) const;
  void add_pool_worker(const std::string& pool, const types::AgentId& id);
  // The services other subsystems provide; replace a slot before start_background_agents.
  KernelServices& services() { return services_; }
  const KernelServices& services() const { return services_; }
  // ---- end of kernel handle -------------------------------------------------------------

  // ---- workflows (workflow_bridge.cpp) ----------------------------------------------------
  // Runs the workflow on the input to its end under the one-hour limit with real agent
  // turns, then announces the end on the event bus (no trigger sees it). The errors are
  // internal errors around "Workflow not found", "Workflow failed: {}" and "Workflow timed
  // out after 3600s". A caller that stops waiting leaves the run failed as abandoned and
  // publishes nothing.
  boost::asio::awaitable<KernelResult<WorkflowRunOutput>> run_workflow(workflow::WorkflowId id, std::string input);
  // The kernel's two callbacks of a run: agents from the registry, steps as agent turns
  // carrying the step's orchestration context (and an adaptive step's overrides).
  workflow::AgentResolver workflow_agent_resolver() const;
  workflow::MessageSender workflow_message_sender(workflow::WorkflowId workflow, workflow::WorkflowRunId run);
  types::OrchestrationContext orchestration_context_for_workflow_step(const types::AgentId& agent,
                                                                      const workflow::WorkflowId& workflow,
                                                                      const workflow::WorkflowRunId& run,
                                                                      std::size_t position,
                                                                      std::string step_name) const;
  // Publishes WorkflowRunFinished for a run still in the run table.
  boost::asio::awaitable<void> emit_workflow_run_finished_notification(workflow::WorkflowRunId run, bool ok,
                                                                       std::string outcome);
  workflow::WorkflowEngine& workflow_engine() { return *workflow_engine_; }
  const std::shared_ptr<workflow::WorkflowEngine>& workflow_engine_ptr() const { return workflow_engine_; }
  // ---- end of workflows -------------------------------------------------------------------

  // ---- hands (hands.cpp, hand_activation.cpp) ---------------------------------------------
  // The hand agent's model from its definition and an instance's configuration overrides;
  // the system prompt is the definition's own.
  types::ModelConfig resolve_hand_instance_model_config(const HandDefinition& def,
                                                        const std::map<std::string, nlohmann::json>& config) const;
  // The definition's prompt with the settings block and the skill text appended.
  static std::string hand_effective_system_prompt_from_resolved(const HandDefinition& def,
                                                                const ResolvedSettings& resolved);
  // The one agent id every activation of the hand uses.
  static types::AgentId hand_agent_id(std::string_view hand_id);
  // Creates an instance, replaces the hand's own agent (refusing an unrelated agent of the
  // same name), carries its triggers and cron jobs over, binds it and saves the state.
  KernelResult<HandInstance> activate_hand(std::string_view hand_id, std::map<std::string, nlohmann::json> config);
  // Removes the instance, kills its agent (or, without one, every agent tagged with the
  // hand) and saves the state; a failed kill is only logged.
  KernelResult<void> deactivate_hand(const base::Uuid& instance_id);
  // Only the recorded status changes; the agent keeps running.
  KernelResult<void> pause_hand(const base::Uuid& instance_id);
  KernelResult<void> resume_hand(const base::Uuid& instance_id);
  // Gives the instance's running agent the model and prompt of its current configuration.
  KernelResult<void> apply_hand_instance_config_to_running_agent(std::string_view hand_id,
                                                                 const base::Uuid& instance_id);
  // Writes hand_state.json in the data home; a failure is logged. With a vault the values of
  // secret settings stay out of the file; without one they are kept, the file owner-only,
  // and a warning says so once.
  void persist_hand_state() const;
  // Puts the values of the hand's secret settings into the vault (without one: nowhere).
  void store_hand_secrets(const HandDefinition& def, const std::map<std::string, nlohmann::json>& config);
  // Fills the secret settings a saved configuration lacks from the vault.
  void fill_hand_secrets_from_vault(const HandDefinition& def, std::map<std::string, nlohmann::json>& config) const;
  // The variables the agent's hand settings give its tool processes (secret settings from the
  // vault included), by name; empty for an agent no hand instance holds.
  std::vector<std::pair<std::string, std::string>> hand_child_env_values(const types::AgentId& agent) const;
  // Activates again the hands hand_state.json lists, each failure logged and skipped; a hand
  // that comes back as another agent takes its cron jobs and triggers along.
  void restore_persisted_hands();
  // ---- end of hands -----------------------------------------------------------------------

  // ---- operator-terminal events (terminal_events.cpp) -------------------------------------
  // Attaches the event to the agent's session, writes it as a graph-memory fact and
  // announces the write; never fails. The session update waits for no running turn: while
  // the agent's turn lock is held it is applied once the lock is free.
  boost::asio::awaitable<void> persist_operator_terminal_command_event(types::AgentId agent,
                                                                       runtime::TerminalCommandEvent event);
  // Appends the event to the last assistant message of the agent's current session and saves
  // it; the caller holds the agent's turn lock (or no turn can run).
  void append_operator_terminal_event_to_session(const types::AgentId& agent, nlohmann::json event);
  // ---- end of operator-terminal events ----------------------------------------------------

  // ---- manifests and configuration changes (signed_manifest.cpp, agent_config_changes.cpp) --
  // The manifest text a signed manifest document carries, once its hash and signature hold.
  KernelResult<std::string> verify_signed_manifest(std::string_view signed_json) const;
  // Switches the mission substrate on and persists it (registry, row, agent.toml): false
  // when it already was on.
  KernelResult<bool> auto_enable_mission_for_agent(const types::AgentId& id);
  // home_dir/agents/<name>/agent.toml; a name that is not one plain path component is refused,
  // so the path never leaves the agents folder.
  KernelResult<std::filesystem::path> agent_toml_path(std::string_view name) const;
  // The model, with the provider from the argument, the catalog or the model's name.
  KernelResult<void> set_agent_model(const types::AgentId& id, std::string model, std::optional<std::string> provider);
  KernelResult<void> set_agent_skills(const types::AgentId& id, std::vector<std::string> skills);
  KernelResult<void> set_agent_mcp_servers(const types::AgentId& id, std::vector<std::string> servers);
  // An absent list is left as it is.
  KernelResult<void> set_agent_tool_filters(const types::AgentId& id, std::optional<std::vector<std::string>> allowlist,
                                            std::optional<std::vector<std::string>> blocklist);
  // Replaces the whole manifest (same name) and restarts the agent's grants, quota, triggers
  // and background work for it; the entry as stored.
  KernelResult<types::AgentEntry> apply_agent_manifest_update(const types::AgentId& id, types::AgentManifest manifest);
  // ---- orchestration bookkeeping (orchestration_bookkeeping.cpp, delegation.cpp) ------------
  // The agent and its spawned descendants with their quotas; none for an unknown agent.
  std::optional<types::OrchestrationQuotaTreeNode> orchestration_quota_tree_node(const types::AgentId& id) const;
  // The kernel-wide round-robin position of delegations: the value before the increment.
  std::uint64_t next_delegate_round_robin() { return delegate_round_robin_.fetch_add(1, std::memory_order_relaxed); }
  // ---- end of manifests and orchestration ---------------------------------------------------

  // ---- sessions (sessions.cpp) ------------------------------------------------------------
  // Summarises all but the newest messages of the agent's current session into its
  // canonical session once it holds more than 30; the report text. Waits for the agent's
  // turn lock, so a turn running meanwhile loses no message.
  boost::asio::awaitable<KernelResult<std::string>> compact_agent_session(types::AgentId agent_id);
  // The same for a caller that holds the agent's turn lock (the turn itself).
  boost::asio::awaitable<KernelResult<std::string>> compact_agent_session_held(types::AgentId agent_id);
  // A fresh current session; the old one's opening exchanges are kept as a summary.
  KernelResult<void> reset_session(const types::AgentId& agent_id);
  // Deletes every session and the canonical session of the agent; a fresh one is current.
  KernelResult<void> clear_agent_history(const types::AgentId& agent_id);
  // Newest first, each with "active".
  KernelResult<std::vector<nlohmann::json>> list_agent_sessions(const types::AgentId& agent_id);
  // {"session_id", "label"} of the new current session.
  KernelResult<nlohmann::json> create_agent_session(const types::AgentId& agent_id, std::optional<std::string> label);
  KernelResult<void> switch_agent_session(const types::AgentId& agent_id, const types::SessionId& session_id);
  KernelResult<runtime::context::ContextReport> context_report(const types::AgentId& agent_id);
  // ---- end of sessions --------------------------------------------------------------------

  // ---- credentials, MCP servers and PLIX children (credential_store.cpp, mcp_connections.cpp,
  // mcp_summary.cpp, plix_host_env.cpp) ------------------------------------------------------
  // Stores the secret in the vault; the vault's error (kNoVaultError without one) when it did
  // not take it, so a caller never reports a secret stored that no layer holds.
  std::expected<void, std::string> store_credential(std::string_view key, std::string value);
  // Removes the key from the vault and the dotenv values; an error only when a vault that
  // may hold it failed (locked, file write), as the value is still there.
  std::expected<void, std::string> remove_credential(std::string_view key);
  // "vault", "dotenv" or "process_env": the first layer with a non-blank value.
  std::optional<std::string> credential_first_layer(std::string_view key) const;
  // The unlocked vault the resolver reads first (the integrations library opens it).
  void set_credential_vault(std::shared_ptr<CredentialVault> vault);
  // Re-reads the installed integrations and brings the connections in line: configured
  // servers, then integrations, then the default servers boot added; new ones connected,
  // removed ones dropped. The number newly connected, or the registry's error text.
  boost::asio::awaitable<std::expected<std::size_t, std::string>> reload_extension_mcps();
  // Drops the server's connection and connects it again: its tool count, or the error text.
  boost::asio::awaitable<std::expected<std::size_t, std::string>> reconnect_extension_mcp(std::string name);
  // Reconnects, one at a time, every server whose `env` lists the variable.
  boost::asio::awaitable<std::vector<McpReconnectResult>> reconnect_mcp_servers_with_env_var(std::string var);
  // The server's own variables ("NAME=value"); the daemon's environment is never written.
  std::vector<std::string> hydrate_mcp_stdio_env(const types::McpServerConfigEntry& entry) const;
  McpHostReadiness mcp_host_readiness() const;
  // The MCP section of an agent's system prompt (see build_mcp_summary in mcp_startup.hpp).
  std::string build_mcp_summary(const std::vector<std::string>& allowlist) const;
  // How scheduled PLIX runs of the agent are limited, for the agent-detail page; null for an
  // agent the registry does not hold.
  nlohmann::json scheduled_plix_host_adapter_info(const types::AgentId& agent) const;
  // Sets on a PLIX child's environment the adapter allowlist and IR switch of the agent, the
  // daemon's base URL and, unless the agent's allowlist decision is none (or the id is
  // unknown), the credentials the PLIX adapters read. Without an agent the run is the
  // operator's own (dashboard).
  void apply_resolved_env_to_plix_command_optional_agent(base::ChildSpec& command,
                                                         std::optional<types::AgentId> agent) const;
  // The same on a fresh allowlisted environment (PATH, HOME, locale and temp folders only).
  void prepare_plix_command(base::ChildSpec& command, std::optional<types::AgentId> agent) const;
  // ---- end of credentials and MCP servers ---------------------------------------------------

  // Before start_background_agents only.
  void set_background_timings(BackgroundTimings timings) { timings_ = timings; }

  // ---- accessors ------------------------------------------------------------------------
  const types::KernelConfig& config() const { return config_; }
  AgentRegistry& registry() { return registry_; }
  const AgentRegistry& registry() const { return registry_; }
  CapabilityManager& capabilities() { return capabilities_; }
  AgentScheduler& scheduler() { return scheduler_; }
  Supervisor& supervisor() { return supervisor_; }
  const std::shared_ptr<EventBus>& event_bus() const { return event_bus_; }
  const std::shared_ptr<memory::MemorySubstrate>& memory() const { return memory_; }
  const std::shared_ptr<MeteringEngine>& metering() const { return metering_; }
  ApprovalManager& approval_manager() { return *approval_manager_; }
  AuthManager& auth() { return *auth_; }
  AutoReplyEngine& auto_reply_engine() { return *auto_reply_engine_; }
  PairingManager& pairing() { return *pairing_; }
  ConversationTelemetryRuntime& conversation_telemetry() { return *conversation_telemetry_; }
  OrchestrationTraceBuffer& orchestration_traces() { return *orchestration_traces_; }
  const std::shared_ptr<runtime::llm::LlmDriver>& default_driver() const { return default_driver_; }
  const std::shared_ptr<runtime::drivers::LlmDriverFactory>& driver_factory() const { return driver_factory_; }
  const std::shared_ptr<runtime::llm::EmbeddingDriver>& embedding_driver() const { return embedding_driver_; }
  const std::shared_ptr<runtime::context::HookRegistry>& hooks() const { return hooks_; }
  const std::shared_ptr<runtime::tools::AgentPidRegistry>& pid_registry() const { return pid_registry_; }
  const std::shared_ptr<runtime::tools::ProcessManager>& process_manager() const { return process_manager_; }
  // The web engines built at start, kept for the kernel's life (not rebuilt on reload).
  const runtime::web::WebToolsContext* web_tools() const { return web_tools_.get(); }
  // What the media tools use: engines and the upload store, as handed in.
  const runtime::media::MediaServices* media_services() const { return media_services_.get(); }
  // Absent when the configuration switches the browser off.
  runtime::browser::BrowserManager* browser_manager() const { return browser_manager_.get(); }
  void set_media_services(std::shared_ptr<const runtime::media::MediaServices> services);
  // MCP: the integrations' health, the MCP client (without one no server is connected at
  // start) and the connections made at start (null until then).
  const std::shared_ptr<HealthMonitor>& extension_health() const { return extension_health_; }
  void set_mcp_connector(std::shared_ptr<McpConnector> connector);
  std::shared_ptr<McpConnector> mcp_connector() const;
  std::shared_ptr<runtime::tools::McpConnectionList> mcp_connections() const;
  // The workflow engine as the loader of workflow files at start; without one the files are
  // not loaded ("workflow files: not available"). Before start_background_agents.
  void set_workflow_file_sink(std::shared_ptr<WorkflowFileSink> sink);
  std::shared_ptr<WorkflowFileSink> workflow_file_sink() const;
  // Workers spawned from agent pools, by pool name; the pool listing reads them.
  AgentPoolWorkers& agent_pool_workers() { return agent_pool_workers_; }
  std::vector<nlohmann::json> list_agent_pools() const;

  // Copies taken under the member's lock.
  std::vector<types::McpServerConfigEntry> effective_mcp_servers() const;
  std::vector<types::ToolDefinition> mcp_tools() const;
  std::optional<types::DefaultModelConfig> default_model_override() const;
  std::shared_ptr<const types::RuntimeLimitsConfig> live_runtime_limits() const;
  types::AdaptiveEcoConfig adaptive_eco_config() const;
  bool skill_registry_frozen() const;
  std::vector<types::AgentBinding> bindings() const;
  // What a hot reload runs when the channel settings changed: the API installs the channel
  // bridge's reload (which starts its own task); without one the change waits for a restart.
  void set_channel_reload_hook(std::function<void()> hook);
  // Adds the binding after every binding at least as specific (peer 8, guild 4, roles 2,
  // account 2, channel 1), before the less specific ones.
  void add_binding(types::AgentBinding binding);
  // The binding at that position, taken out; nothing past the end.
  std::optional<types::AgentBinding> remove_binding(std::size_t position);
  types::BroadcastConfig broadcast() const;
  std::optional<std::string> resolve_credential(std::string_view name) const;
  // Runs `f` with the model catalog under its read lock.
  template <class F>
  auto with_model_catalog(F&& f) const {
    std::shared_lock lock(catalog_mutex_);
    return f(static_cast<const runtime::llm::ModelCatalog&>(*model_catalog_));
  }
  std::chrono::steady_clock::time_point boot_instant() const { return boot_instant_; }
  // The running WhatsApp gateway child, while one runs.
  std::optional<std::uint32_t> whatsapp_gateway_pid() const;
  // Background tasks that have been started and not yet ended.
  std::size_t running_background_tasks() const;
  // The executor background start runs the kernel's tasks on; none before it ran.
  std::optional<boost::asio::any_io_executor> executor() const;
  // When the cron ticker's last pass began, in Unix milliseconds; 0 before the first.
  std::int64_t last_cron_tick_ms() const { return last_cron_tick_ms_.load(std::memory_order_relaxed); }
  void set_last_cron_tick_ms(std::int64_t ms) { last_cron_tick_ms_.store(ms, std::memory_order_relaxed); }

 private:
  static KernelResult<std::unique_ptr<DuskwellKernel>> boot_with(types::KernelConfig config, DataHomeLock lock,
                                                                 BootOptions options);
  friend struct KernelBoot;
  friend struct KernelBackground;
  friend struct KernelTurn;
  friend struct KernelMcp;

  explicit DuskwellKernel(types::KernelConfig config);

  // Counts the background tasks so that shutdown can wait for them.
  class TaskTracker {
   public:
    void started();
    void finished();
    std::size_t running() const;
    // True when every task ended within `limit`.
    bool wait_idle(std::chrono::milliseconds limit) const;

   private:
    mutable std::mutex mutex_;
    mutable std::condition_variable idle_;
    std::size_t running_ = 0;
  };

  // Declared first so that they are released last, after the database.
  std::vector<DataHomeLock> home_locks_;

  types::KernelConfig config_;
  mutable std::shared_mutex local_voice_mutex_;
  types::LocalVoiceConfig local_voice_live_;
  AgentRegistry registry_;
  CapabilityManager capabilities_;
  std::shared_ptr<EventBus> event_bus_;
  AgentScheduler scheduler_;
  std::shared_ptr<memory::MemorySubstrate> memory_;
  Supervisor supervisor_;
  std::shared_ptr<MeteringEngine> metering_;
  std::unique_ptr<ConversationTelemetryRuntime> conversation_telemetry_;
  std::shared_ptr<runtime::llm::LlmDriver> default_driver_;
  std::shared_ptr<runtime::drivers::LlmDriverFactory> driver_factory_;
  std::unique_ptr<AuthManager> auth_;
  mutable std::shared_mutex catalog_mutex_;
  std::unique_ptr<runtime::llm::ModelCatalog> model_catalog_;
  mutable std::shared_mutex skills_mutex_;
  std::unique_ptr<SkillRegistry> skill_registry_;
  mutable std::mutex mcp_tools_mutex_;
  std::vector<types::ToolDefinition> mcp_tools_;
  std::unique_ptr<ToolListCache> tool_lists_;
  // The tools of available_tools_with_registry: the built-in ones as entries of the built-in
  // table, then the others, all filters applied.
  void pick_tools(const types::AgentId& agent, const SkillRegistry* skills,
                  std::vector<const types::ToolDefinition*>& builtin_picks,
                  std::vector<types::ToolDefinition>& extras) const;
  std::unique_ptr<PairingManager> pairing_;
  std::shared_ptr<runtime::llm::EmbeddingDriver> embedding_driver_;
  mutable std::mutex credentials_mutex_;
  CredentialResolver credential_resolver_;
  mutable std::shared_mutex mcp_servers_mutex_;
  std::vector<types::McpServerConfigEntry> effective_mcp_servers_;
  // The servers boot added on its own (PLIX, Google Workspace); a reload keeps them.
  std::vector<types::McpServerConfigEntry> boot_default_mcp_servers_;
  // Serialises the changes of the connection set (start-up, reload, reconnects), so that a
  // server has at most one live connection; created on first use.
  std::mutex mcp_change_mutex_;
  std::shared_ptr<McpChangeLock> mcp_change_lock_;
  std::unique_ptr<ApprovalManager> approval_manager_;
  mutable std::mutex bindings_mutex_;
  mutable std::mutex channel_reload_mutex_;
  std::function<void()> channel_reload_hook_;
  std::vector<types::AgentBinding> bindings_;
  mutable std::mutex broadcast_mutex_;
  types::BroadcastConfig broadcast_;
  std::unique_ptr<AutoReplyEngine> auto_reply_engine_;
  std::shared_ptr<runtime::tools::AgentPidRegistry> pid_registry_;
  std::shared_ptr<runtime::tools::ProcessManager> process_manager_;
  std::shared_ptr<const runtime::web::WebToolsContext> web_tools_;
  std::shared_ptr<const runtime::media::MediaServices> media_services_;
  std::shared_ptr<runtime::browser::BrowserManager> browser_manager_;
  AgentPoolWorkers agent_pool_workers_;
  std::shared_ptr<HealthMonitor> extension_health_;
  mutable std::mutex mcp_connections_mutex_;
  std::shared_ptr<McpConnector> mcp_connector_;
  std::shared_ptr<runtime::tools::McpConnectionList> mcp_connections_;
  std::shared_ptr<WorkflowFileSink> workflow_file_sink_;
  std::shared_ptr<workflow::WorkflowEngine> workflow_engine_;
  mutable std::mutex workflow_file_sink_mutex_;
  std::shared_ptr<runtime::context::HookRegistry> hooks_;
  std::shared_ptr<OrchestrationTraceBuffer> orchestration_traces_;
  std::chrono::steady_clock::time_point boot_instant_;
  mutable std::shared_mutex eco_mutex_;
  types::AdaptiveEcoConfig adaptive_eco_settings_;
  mutable std::shared_mutex limits_mutex_;
  std::shared_ptr<const types::RuntimeLimitsConfig> live_runtime_limits_;
  mutable std::shared_mutex default_model_mutex_;
  std::optional<types::DefaultModelConfig> default_model_override_;

  // Written only by the gateway's supervision; shutdown signals the process it names.
  mutable std::mutex whatsapp_gateway_mutex_;
  std::optional<std::uint32_t> whatsapp_gateway_pid_;
  // Message entry and turn bookkeeping.
  std::unique_ptr<TurnState> turn_state_ = std::make_unique<TurnState>();
  KernelServices services_;
  mutable std::mutex orchestration_mutex_;
  std::unordered_map<types::AgentId, types::OrchestrationContext> pending_contexts_;
  std::atomic<std::uint64_t> delegate_round_robin_{0};

  BackgroundTimings timings_;
  std::atomic<std::int64_t> last_cron_tick_ms_{0};
  TaskTracker tasks_;
  std::atomic<bool> background_started_{false};
  mutable std::atomic<bool> hand_secrets_in_state_warned_{false};
  mutable std::mutex executor_mutex_;
  std::optional<boost::asio::any_io_executor> executor_;
  mutable std::mutex self_mutex_;
  std::weak_ptr<DuskwellKernel> self_handle_;
  bool self_set_ = false;
};

}  // namespace kestovan::kernel
