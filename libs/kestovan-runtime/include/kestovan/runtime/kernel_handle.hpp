// The services of the kernel that the agent loops and tools call back into. The runtime
// declares it; the kernel implements it, so the runtime never depends on the kernel.
// Operations that can fail return their failure as a text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/runtime/agent_loop/neighbours/graph_memory.hpp"
#include "kestovan/runtime/agent_loop/tool_execution.hpp"
#include "kestovan/runtime/drivers/driver_config.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"
#include "kestovan/runtime/terminal_command_event.hpp"
#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/approval.hpp"
#include "kestovan/types/capability.hpp"
#include "kestovan/types/config/service_sections.hpp"
#include "kestovan/types/memory.hpp"
#include "kestovan/types/orchestration.hpp"
#include "kestovan/types/orchestration_trace.hpp"

namespace kestovan::runtime {

namespace tools {
class AgentPidRegistry;
}

// One agent as the handle describes it to tools.
struct AgentInfo {
  std::string id;  // hyphenated UUID
  std::string name;
  std::string state;  // "Created", "Running", "Suspended", "Terminated" or "Crashed"
  std::string model_provider;
  std::string model_name;
  std::string description;
  std::vector<std::string> tags;
  std::vector<std::string> tools;  // the granted tool names

  friend bool operator==(const AgentInfo&, const AgentInfo&) = default;
};

// A new agent: its id (hyphenated UUID) and its name.
using SpawnedAgent = std::pair<std::string, std::string>;

// How a delegation chooses among the agents that fit a task.
enum class DelegateStrategy { RoundRobin, LeastBusy, CostEfficient, BestMatch, Random };

class KernelHandle {
 public:
  virtual ~KernelHandle() = default;

  // ---- agent loop support ----------------------------------------------------------------
  // A ready driver from the kernel's driver factory for the configuration, or why not.
  virtual std::expected<llm::LlmDriverPtr, std::string> get_llm_driver(const drivers::DriverConfig& config) = 0;
  // The provider's base URL, honouring the configured URL overrides.
  virtual std::optional<std::string> lookup_provider_url(std::string_view provider) = 0;
  // Whether a call of the tool needs a human approval under the approval policy.
  virtual bool requires_approval(std::string_view tool_name) = 0;
  // Asks a human: approved (true), refused (false) or why the request failed.
  virtual boost::asio::awaitable<std::expected<bool, std::string>> request_approval(std::string agent_id,
                                                                                    std::string tool_name,
                                                                                    std::string summary,
                                                                                    nlohmann::json request) = 0;
  // Hands one graph-memory write notice to the dashboard timeline and event stream.
  virtual boost::asio::awaitable<std::expected<void, std::string>> notify_graph_memory_write(
      std::string agent_id, std::string kind, std::optional<agent_loop::GraphMemoryWriteProvenance> provenance) = 0;
  // The value stored under the key of the agent's key-value memory; nothing when absent.
  virtual std::expected<std::optional<nlohmann::json>, std::string> memory_recall(std::string_view key) = 0;
  // Stores the value under the key of the agent's key-value memory.
  virtual std::expected<void, std::string> memory_store(std::string_view key, nlohmann::json value) = 0;
  // Appends the object with a "day" member as one line of the product-telemetry file; refuses
  // unsafe file names silently and reports no write failure.
  virtual void append_product_telemetry_jsonl(std::string_view file_name, nlohmann::json object) = 0;
  // ---- end of agent loop support ---------------------------------------------------------

  // ---- command execution and process tools -----------------------------------------------
  // The kernel's one registry of the processes agents started.
  virtual std::shared_ptr<tools::AgentPidRegistry> agent_pid_registry() = 0;
  // Records a shell guard's refusal or warning in the audit trail (kind "path_enforce",
  // "path_warn" or "pid_enforce"; outcome "denied" or "warn_only").
  virtual void record_shell_guard_event(std::optional<std::string_view> agent_id, std::string_view kind,
                                        std::string_view detail, std::string_view outcome) = 0;
  // ---- end of command execution and process tools ----------------------------------------

  // ---- operator terminal ---------------------------------------------------------------------
  // Each answers "operator terminal not enabled" without the terminal, then resolves the agent
  // reference; the terminal's refusals come back as they stand.
  // The redacted snapshot of the agent's live terminal session.
  virtual std::expected<nlohmann::json, std::string> operator_terminal_snapshot_json(std::string_view agent) = 0;
  // Leaves a pending command proposal on the session.
  virtual std::expected<nlohmann::json, std::string> operator_terminal_propose_command(
      std::string_view session_id, std::string_view agent, std::string_view command,
      std::optional<std::string_view> rationale) = 0;
  // The same on the named session, else one of the agent's, else a new one in its workspace.
  virtual std::expected<nlohmann::json, std::string> operator_terminal_propose_for_agent(
      std::string_view agent, std::string_view command, std::optional<std::string_view> rationale,
      std::optional<std::string_view> session_id) = 0;
  // Remembers one step of a proposed command in the agent's session and graph memory (needs
  // no terminal); fails only when the agent reference does not resolve.
  virtual boost::asio::awaitable<std::expected<void, std::string>> record_operator_terminal_command_event(
      std::string agent, TerminalCommandEvent event) = 0;
  // ---- end of operator terminal --------------------------------------------------------------

  // ---- agent loop ---------------------------------------------------------------------------
  // Marks the agent as alive just before a model call (the heartbeat watchdog reads it).
  virtual void touch_agent(std::string_view agent_id) = 0;
  // The kernel's current LLM client settings, handed to every model call of a turn.
  virtual std::optional<types::LlmConfig> live_llm_config() = 0;
  // Records one event of an orchestration trace (the planner path's fall-backs among them).
  virtual void record_orchestration_trace(types::OrchestrationTraceEvent event) = 0;
  // ---- end of agent loop ------------------------------------------------------------------

  // ---- tool dispatcher ----------------------------------------------------------------------
  // Asks the operator to let a tool outside the agent's capability list run ("Allow once"):
  // the scope granted, nothing when denied or timed out, or why the request failed. The
  // request carries the whole tool input, so the approver sees what is approved.
  virtual boost::asio::awaitable<std::expected<std::optional<types::ApprovalScope>, std::string>>
  request_tool_grant_approval(std::string agent_id, std::string tool_name, std::string tool_use_id, std::string summary,
                              nlohmann::json request) = 0;
  // Whether the operator wrote `require_approval` in config.toml: a written list always holds,
  // also over an exec policy that otherwise spares shell_exec its approval.
  virtual bool approval_list_written_explicitly() = 0;
  // ---- end of tool dispatcher ---------------------------------------------------------------

  // ---- agents ---------------------------------------------------------------------------------
  // An agent reference is an agent id (taken as it stands) or an exact agent name.
  // Parses the TOML manifest and spawns it under the parent (a parent text that is no id
  // means none). A parent's child may not hold rights the parent lacks nor name a
  // workspace outside the parent's.
  virtual boost::asio::awaitable<std::expected<SpawnedAgent, std::string>> spawn_agent(
      std::string manifest_toml, std::optional<std::string> parent_id) = 0;
  // The same, first refusing grants the parent's `parent_caps` do not cover.
  virtual boost::asio::awaitable<std::expected<SpawnedAgent, std::string>> spawn_agent_checked(
      std::string manifest_toml, std::optional<std::string> parent_id, std::vector<types::Capability> parent_caps) = 0;
  // The same, parking an orchestration context for the new agent's first turn.
  virtual boost::asio::awaitable<std::expected<SpawnedAgent, std::string>> spawn_agent_with_context(
      std::string manifest_toml, std::optional<std::string> parent_id,
      std::optional<types::OrchestrationContext> ctx) = 0;
  virtual std::vector<AgentInfo> list_agents() = 0;
  // Agents whose name, a tag, a granted tool or the description contains the query
  // (case ignored); an empty query matches every agent.
  virtual std::vector<AgentInfo> find_agents(std::string_view query) = 0;
  virtual std::expected<types::AgentId, std::string> resolve_agent_id(std::string_view agent) = 0;
  // The agent's workspace folder, when it resolves and has one.
  virtual std::optional<std::string> agent_workspace_root(std::string_view agent) = 0;
  virtual std::expected<void, std::string> kill_agent(std::string_view agent_id) = 0;
  // ---- end of agents --------------------------------------------------------------------------

  // ---- orchestration --------------------------------------------------------------------------
  // Whether the agent (id or name) runs with the mission substrate; false when unknown. The
  // turn's prompt then carries its active missions.
  virtual bool mission_substrate_enabled(std::string_view agent) = 0;
  // One object per configured pool: "agent_ids", "manifest_path", "max_instances", "name",
  // "running" (the workers still registered).
  virtual std::vector<nlohmann::json> list_agent_pools() = 0;
  // Spawns one worker from the pool's manifest under the parent, within the pool's limit.
  virtual boost::asio::awaitable<std::expected<SpawnedAgent, std::string>> spawn_agent_pool_worker(
      std::string pool_name, std::optional<std::string> parent_id) = 0;
  // Parks the context for the agent's next turn that brings none (a later one replaces it).
  virtual std::expected<void, std::string> set_pending_orchestration_ctx(std::string_view agent_id,
                                                                         types::OrchestrationContext ctx) = 0;
  // The agent that should take the task: it holds the capabilities, scores best by the
  // strategy, and is running once chosen. A pool worker may be spawned when all are busy.
  virtual boost::asio::awaitable<std::expected<types::AgentId, std::string>> select_agent_for_task(
      std::string task_description, std::vector<types::Capability> required_capabilities,
      std::vector<std::string> preferred_tags, DelegateStrategy strategy, types::DelegateSelectionOptions options) = 0;
  // Every agent holding the capabilities, those with more preferred tags first.
  virtual std::vector<AgentInfo> find_by_capabilities(std::vector<types::Capability> required_capabilities,
                                                      std::vector<std::string> preferred_tags,
                                                      std::vector<types::AgentId> exclude_agent_ids) = 0;
  // ---- end of orchestration -------------------------------------------------------------------

  // ---- messaging and events -------------------------------------------------------------------
  // Runs the addressed agent's whole turn and answers its reply text.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> send_to_agent(std::string agent,
                                                                                        std::string message) = 0;
  // The same with the context attached to the turn (none: no orchestration); the turn runs in
  // `scope`, the calling turn's scope one deeper.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> send_to_agent_with_context(
      std::string agent, std::string message, std::optional<types::OrchestrationContext> ctx,
      agent_loop::AgentCallScope scope) = 0;
  // Announces on the event bus that one agent sent another a message; runs nothing.
  virtual boost::asio::awaitable<std::expected<void, std::string>> notify_inter_agent_message(std::string from_agent_id,
                                                                                              std::string to_agent,
                                                                                              std::string message) = 0;
  // Publishes a custom event {"type": event_type, "data": payload}.
  virtual boost::asio::awaitable<std::expected<void, std::string>> publish_event(std::string event_type,
                                                                                 nlohmann::json payload) = 0;
  // ---- end of messaging and events ------------------------------------------------------------

  // ---- shared memory and knowledge ------------------------------------------------------------
  // The shared key-value pairs in key order, only those whose key starts with the prefix.
  virtual std::expected<std::vector<std::pair<std::string, nlohmann::json>>, std::string> memory_list(
      std::optional<std::string> prefix) = 0;
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> knowledge_add_entity(
      types::Entity entity) = 0;
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> knowledge_add_relation(
      types::Relation relation) = 0;
  virtual boost::asio::awaitable<std::expected<std::vector<types::GraphMatch>, std::string>> knowledge_query(
      types::GraphPattern pattern) = 0;
  // ---- end of shared memory and knowledge -----------------------------------------------------

  // ---- task queue -----------------------------------------------------------------------------
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> task_post(
      std::string title, std::string description, std::optional<std::string> assigned_to,
      std::optional<std::string> created_by, std::optional<nlohmann::json> payload, std::int64_t priority) = 0;
  // Claim strategy 0, 1 or 2; nothing when no task fits.
  virtual boost::asio::awaitable<std::expected<std::optional<nlohmann::json>, std::string>> task_claim(
      std::string agent_id, std::optional<std::string> trace_id, std::uint8_t strategy) = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> task_complete(std::string task_id,
                                                                                 std::string result) = 0;
  // Newest first.
  virtual boost::asio::awaitable<std::expected<std::vector<nlohmann::json>, std::string>> task_list(
      std::optional<std::string> status) = 0;
  // ---- end of task queue ----------------------------------------------------------------------

  // ---- operator questions ---------------------------------------------------------------------
  // Puts a question to the operator and waits (10 to 300 seconds, at least the policy's
  // time-out) for the answer text.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> request_user_question(
      std::string agent_id, std::string question, std::optional<std::vector<std::string>> options,
      std::uint64_t timeout_secs) = 0;
  // ---- end of operator questions --------------------------------------------------------------

  // ---- cron -----------------------------------------------------------------------------------
  // Creates a job for the agent from the tool's job description; {"job_id", "status"}.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> cron_create(std::string agent_id,
                                                                                      nlohmann::json job) = 0;
  virtual boost::asio::awaitable<std::expected<std::vector<nlohmann::json>, std::string>> cron_list(
      std::string agent_id) = 0;
  // Cancels one of the calling agent's own jobs.
  virtual boost::asio::awaitable<std::expected<void, std::string>> cron_cancel(std::string agent_id,
                                                                               std::string job_id) = 0;
  // ---- end of cron ----------------------------------------------------------------------------

  // ---- hands ----------------------------------------------------------------------------------
  virtual std::vector<nlohmann::json> hand_list() = 0;
  virtual std::expected<nlohmann::json, std::string> hand_install(std::string_view toml_content,
                                                                  std::string_view skill_content) = 0;
  virtual std::expected<nlohmann::json, std::string> hand_activate(std::string_view hand_id,
                                                                   std::map<std::string, nlohmann::json> config) = 0;
  virtual std::expected<nlohmann::json, std::string> hand_status(std::string_view hand_id) = 0;
  virtual std::expected<void, std::string> hand_deactivate(std::string_view instance_id) = 0;
  // The values the agent's hand settings give its tool processes (secrets included), by
  // variable name: for their environment only, never to be logged.
  virtual std::vector<std::pair<std::string, std::string>> hand_env_values(std::string_view /*agent_id*/) {
    return {};
  }
  // ---- end of hands ---------------------------------------------------------------------------

  // ---- channels -------------------------------------------------------------------------------
  // One line naming the started outbound channels.
  virtual std::string list_channels_summary() = 0;
  virtual boost::asio::awaitable<std::optional<std::string>> get_channel_default_recipient(std::string channel) = 0;
  // Each answers a confirmation text or why the send failed.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> send_channel_message(
      std::string channel, std::string recipient, std::string message, std::optional<std::string> thread_id) = 0;
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> send_channel_media(
      std::string channel, std::string recipient, std::string media_type, std::string media_url,
      std::optional<std::string> caption, std::optional<std::string> file_name,
      std::optional<std::string> thread_id) = 0;
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> send_channel_file_data(
      std::string channel, std::string recipient, std::vector<std::uint8_t> data, std::string file_name,
      std::string mime_type, std::optional<std::string> thread_id) = 0;
  // ---- end of channels ------------------------------------------------------------------------

  // ---- external A2A agents --------------------------------------------------------------------
  // (name, URL) of every known external agent.
  virtual std::vector<std::pair<std::string, std::string>> list_a2a_agents() = 0;
  // The URL of the external agent with exactly that name.
  virtual std::optional<std::string> get_a2a_agent_url(std::string_view name) = 0;
  // The operator's `web.fetch.ssrf_allowed_hosts`: private hosts that model-given URLs may reach.
  virtual std::vector<std::string> ssrf_allowed_hosts() = 0;
  // ---- end of external A2A agents -------------------------------------------------------------
};

}  // namespace kestovan::runtime
