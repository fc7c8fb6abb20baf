#pragma once
// The kernel's side of runtime::KernelHandle. It holds the kernel weakly, so a turn or a tool
// that keeps its handle never keeps the kernel alive; once the kernel is gone every
// operation answers "Kernel is no longer running" (or nothing, where the operation reports
// no failure).

#include <memory>

#include "kestovan/kernel/kernel.hpp"
#include "kestovan/runtime/kernel_handle.hpp"

namespace kestovan::kernel {

inline constexpr std::string_view kKernelGone = "Kernel is no longer running";

class KernelHandleImpl final : public runtime::KernelHandle {
 public:
  explicit KernelHandleImpl(std::weak_ptr<DuskwellKernel> kernel) : kernel_(std::move(kernel)) {}

  std::expected<runtime::llm::LlmDriverPtr, std::string> get_llm_driver(
      const runtime::drivers::DriverConfig& config) override;
  std::optional<std::string> lookup_provider_url(std::string_view provider) override;
  bool requires_approval(std::string_view tool_name) override;
  boost::asio::awaitable<std::expected<bool, std::string>> request_approval(std::string agent_id, std::string tool_name,
                                                                            std::string summary,
                                                                            nlohmann::json request) override;
  boost::asio::awaitable<std::expected<void, std::string>> notify_graph_memory_write(
      std::string agent_id, std::string kind,
      std::optional<runtime::agent_loop::GraphMemoryWriteProvenance> provenance) override;
  std::expected<std::optional<nlohmann::json>, std::string> memory_recall(std::string_view key) override;
  std::expected<void, std::string> memory_store(std::string_view key, nlohmann::json value) override;
  void append_product_telemetry_jsonl(std::string_view file_name, nlohmann::json object) override;

  std::shared_ptr<runtime::tools::AgentPidRegistry> agent_pid_registry() override;
  void record_shell_guard_event(std::optional<std::string_view> agent_id, std::string_view kind,
                                std::string_view detail, std::string_view outcome) override;

  // Operator terminal (kernel_handle_terminal.cpp).
  std::expected<nlohmann::json, std::string> operator_terminal_snapshot_json(std::string_view agent) override;
  std::expected<nlohmann::json, std::string> operator_terminal_propose_command(
      std::string_view session_id, std::string_view agent, std::string_view command,
      std::optional<std::string_view> rationale) override;
  std::expected<nlohmann::json, std::string> operator_terminal_propose_for_agent(
      std::string_view agent, std::string_view command, std::optional<std::string_view> rationale,
      std::optional<std::string_view> session_id) override;
  boost::asio::awaitable<std::expected<void, std::string>> record_operator_terminal_command_event(
      std::string agent, runtime::TerminalCommandEvent event) override;

  void touch_agent(std::string_view agent_id) override;
  std::optional<types::LlmConfig> live_llm_config() override;
  void record_orchestration_trace(types::OrchestrationTraceEvent event) override;

  boost::asio::awaitable<std::expected<std::optional<types::ApprovalScope>, std::string>> request_tool_grant_approval(
      std::string agent_id, std::string tool_name, std::string tool_use_id, std::string summary,
      nlohmann::json request) override;
  bool approval_list_written_explicitly() override;

  template <class T>
  using Result = std::expected<T, std::string>;
  template <class T>
  using Async = boost::asio::awaitable<Result<T>>;

  Async<runtime::SpawnedAgent> spawn_agent(std::string manifest_toml, std::optional<std::string> parent_id) override;
  Async<runtime::SpawnedAgent> spawn_agent_checked(std::string manifest_toml, std::optional<std::string> parent_id,
                                                   std::vector<types::Capability> parent_caps) override;
  Async<runtime::SpawnedAgent> spawn_agent_with_context(std::string manifest_toml, std::optional<std::string> parent_id,
                                                        std::optional<types::OrchestrationContext> ctx) override;
  std::vector<runtime::AgentInfo> list_agents() override;
  std::vector<runtime::AgentInfo> find_agents(std::string_view query) override;
  Result<types::AgentId> resolve_agent_id(std::string_view agent) override;
  std::optional<std::string> agent_workspace_root(std::string_view agent) override;
  Result<void> kill_agent(std::string_view agent_id) override;

  bool mission_substrate_enabled(std::string_view agent) override;
  std::vector<nlohmann::json> list_agent_pools() override;
  Async<runtime::SpawnedAgent> spawn_agent_pool_worker(std::string pool_name,
                                                       std::optional<std::string> parent_id) override;
  Result<void> set_pending_orchestration_ctx(std::string_view agent_id, types::OrchestrationContext ctx) override;
  Async<types::AgentId> select_agent_for_task(std::string task_description,
                                              std::vector<types::Capability> required_capabilities,
                                              std::vector<std::string> preferred_tags,
                                              runtime::DelegateStrategy strategy,
                                              types::DelegateSelectionOptions options) override;
  std::vector<runtime::AgentInfo> find_by_capabilities(std::vector<types::Capability> required_capabilities,
                                                       std::vector<std::string> preferred_tags,
                                                       std::vector<types::AgentId> exclude_agent_ids) override;

  Async<std::string> send_to_agent(std::string agent, std::string message) override;
  Async<std::string> send_to_agent_with_context(std::string agent, std::string message,
                                                std::optional<types::OrchestrationContext> ctx,
                                                runtime::agent_loop::AgentCallScope scope) override;
  Async<void> notify_inter_agent_message(std::string from_agent_id, std::string to_agent, std::string message) override;
  Async<void> publish_event(std::string event_type, nlohmann::json payload) override;

  Result<std::vector<std::pair<std::string, nlohmann::json>>> memory_list(std::optional<std::string> prefix) override;
  Async<std::string> knowledge_add_entity(types::Entity entity) override;
  Async<std::string> knowledge_add_relation(types::Relation relation) override;
  Async<std::vector<types::GraphMatch>> knowledge_query(types::GraphPattern pattern) override;

  Async<std::string> task_post(std::string title, std::string description, std::optional<std::string> assigned_to,
                               std::optional<std::string> created_by, std::optional<nlohmann::json> payload,
                               std::int64_t priority) override;
  Async<std::optional<nlohmann::json>> task_claim(std::string agent_id, std::optional<std::string> trace_id,
                                                  std::uint8_t strategy) override;
  Async<void> task_complete(std::string task_id, std::string result) override;
  Async<std::vector<nlohmann::json>> task_list(std::optional<std::string> status) override;

  Async<std::string> request_user_question(std::string agent_id, std::string question,
                                           std::optional<std::vector<std::string>> options,
                                           std::uint64_t timeout_secs) override;

  Async<std::string> cron_create(std::string agent_id, nlohmann::json job) override;
  Async<std::vector<nlohmann::json>> cron_list(std::string agent_id) override;
  Async<void> cron_cancel(std::string agent_id, std::string job_id) override;

  // Hands (kernel_handle_hands.cpp).
  std::vector<nlohmann::json> hand_list() override;
  Result<nlohmann::json> hand_install(std::string_view toml_content, std::string_view skill_content) override;
  Result<nlohmann::json> hand_activate(std::string_view hand_id, std::map<std::string, nlohmann::json> config) override;
  Result<nlohmann::json> hand_status(std::string_view hand_id) override;
  Result<void> hand_deactivate(std::string_view instance_id) override;
  std::vector<std::pair<std::string, std::string>> hand_env_values(std::string_view agent_id) override;

  std::string list_channels_summary() override;
  boost::asio::awaitable<std::optional<std::string>> get_channel_default_recipient(std::string channel) override;
  Async<std::string> send_channel_message(std::string channel, std::string recipient, std::string message,
                                          std::optional<std::string> thread_id) override;
  Async<std::string> send_channel_media(std::string channel, std::string recipient, std::string media_type,
                                        std::string media_url, std::optional<std::string> caption,
                                        std::optional<std::string> file_name,
                                        std::optional<std::string> thread_id) override;
  Async<std::string> send_channel_file_data(std::string channel, std::string recipient, std::vector<std::uint8_t> data,
                                            std::string file_name, std::string mime_type,
                                            std::optional<std::string> thread_id) override;

  std::vector<std::pair<std::string, std::string>> list_a2a_agents() override;
  std::optional<std::string> get_a2a_agent_url(std::string_view name) override;
  std::vector<std::string> ssrf_allowed_hosts() override;

 private:
  std::shared_ptr<DuskwellKernel> kernel() const { return kernel_.lock(); }

  std::weak_ptr<DuskwellKernel> kernel_;
};

// An agent id text is taken as it stands (whether or not such an agent exists); any other
// text is an exact agent name. Fails with AgentNotFound carrying the text.
KernelResult<types::AgentId> resolve_agent_reference(const DuskwellKernel& kernel, std::string_view text);

// The tool-facing description of one registry entry.
runtime::AgentInfo agent_info(const types::AgentEntry& entry);

// The one key-value namespace every agent shares: no real agent has this id.
types::AgentId shared_memory_agent_id();

}  // namespace kestovan::kernel
