#include "kestovan/api/server/kernel_adapter.hpp"

#include <mutex>

#include "api_log.hpp"
#include "kernel_errors.hpp"
#include "kestovan/kernel/cron_runner.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/kernel/kernel_services.hpp"
#include "kestovan/kernel/skill_registry.hpp"
#include "kestovan/kernel/metering.hpp"
#include "kestovan/kernel/streaming_turn.hpp"
#include "kestovan/kernel/turn_state.hpp"
#include "kestovan/kernel/turn_types.hpp"
#include "kestovan/runtime/drivers/driver_factory.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "kestovan/runtime/media/media_services.hpp"

namespace kestovan::api {

namespace {

class DuskwellApiKernel final : public ApiKernel {
 public:
  explicit DuskwellApiKernel(std::shared_ptr<kernel::DuskwellKernel> k)
      : kernel_(std::move(k)),
        config_(kernel_, &kernel_->config()),
        metrics_(kernel_->driver_factory() ? kernel_->driver_factory()->metrics() : nullptr) {
    if (!metrics_) metrics_ = std::make_shared<runtime::drivers::LlmCallMetrics>();
  }

  std::shared_ptr<const types::KernelConfig> config() const override { return config_; }
  // The kernel's own engine, so transcriptions share its concurrency limit.
  boost::asio::awaitable<std::expected<Transcript, std::string>> transcribe_audio(std::filesystem::path file,
                                                                                  std::string mime,
                                                                                  std::uint64_t size) override {
    const auto* media = kernel_->media_services();
    std::shared_ptr<const runtime::media::MediaEngine> engine = media ? media->media : nullptr;
    auto r = co_await transcribe_with(std::move(engine), std::move(file), std::move(mime), size);
    co_return r;
  }
  std::shared_ptr<kernel::DuskwellKernel> duskwell() const override { return kernel_; }
  kernel::AgentRegistry& registry() override { return kernel_->registry(); }
  std::vector<nlohmann::json> delivery_receipts(const types::AgentId& agent, std::size_t limit) const override {
    std::vector<nlohmann::json> out;
    for (const auto& r : kernel_->services().deliveries->get_receipts(agent, limit))
      out.push_back(base::to_json_value(r));
    return out;
  }
  std::shared_ptr<kernel::cron::CronScheduler> cron_store() const override {
    return kernel_->services().cron ? kernel_->services().cron->store() : nullptr;
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> cron_create(std::string agent,
                                                                              nlohmann::json body) override {
    std::shared_ptr<runtime::KernelHandle> handle = kernel_->kernel_handle();
    if (!handle) co_return std::unexpected(std::string("Kernel handle is not available"));
    co_return co_await handle->cron_create(std::move(agent), std::move(body));
  }
  void start_cron_run(types::CronJob job) override {
    if (!kernel::start_on_demand_cron_run(kernel_, job))
      api_log()->warn("On-demand cron job failed job={} error=the kernel runs no background tasks", job.name);
  }
  std::vector<runtime::audit::AuditEntry> recent_audit(std::size_t n) const override {
    return kernel_->services().audit ? kernel_->services().audit->recent(n) : std::vector<runtime::audit::AuditEntry>{};
  }
  nlohmann::json list_triggers(const std::optional<types::AgentId>& agent) const override {
    nlohmann::json out = nlohmann::json::array();
    auto engine = live_triggers();
    if (!engine) return out;
    for (const auto& t : agent ? engine->list_agent_triggers(*agent) : engine->list_all()) out.push_back(t.to_json());
    return out;
  }
  std::expected<base::Uuid, std::string> register_trigger(const types::AgentId& agent, kernel::TriggerPattern pattern,
                                                          std::string prompt_template,
                                                          std::uint64_t max_fires) override {
    auto id = kernel_->register_trigger(agent, std::move(pattern), std::move(prompt_template), max_fires);
    if (!id) return std::unexpected(id.error().to_string());
    return *id;
  }
  bool set_trigger_enabled(const base::Uuid& id, bool enabled) override {
    auto engine = live_triggers();
    return engine && engine->set_enabled(id, enabled);
  }
  bool remove_trigger(const base::Uuid& id) override {
    auto engine = live_triggers();
    return engine && engine->remove(id);
  }
  const kernel::Supervisor& supervisor() const override { return kernel_->supervisor(); }
  const kernel::AgentScheduler& scheduler() const override { return kernel_->scheduler(); }
  std::shared_ptr<memory::MemorySubstrate> memory() const override { return kernel_->memory(); }
  std::shared_ptr<const runtime::drivers::LlmCallMetrics> llm_metrics() const override { return metrics_; }
  types::AdaptiveEcoConfig adaptive_eco_config() const override { return kernel_->adaptive_eco_config(); }

  void audit(std::string_view agent, AuditAction action, std::string_view detail, std::string_view outcome) override {
    (void)kernel_->services().audit->record(agent, action, detail, outcome);
  }

  // The kernel's skill table holds no skills yet.
  std::optional<std::vector<SkillSummary>> installed_skills() const override {
    std::vector<SkillSummary> out;
    for (auto& skill : kernel_->installed_skills())
      out.push_back(SkillSummary{std::move(skill.name), std::move(skill.description)});
    return out;
  }

  void shutdown() override {
    std::call_once(shutdown_once_, [this] { kernel_->shutdown(); });
  }

  // The live settings: a reload of config.toml changes them without a restart.
  types::LocalVoiceConfig local_voice_effective() const override { return kernel_->local_voice_effective(); }

  void with_model_catalog(const std::function<void(const runtime::llm::ModelCatalog*)>& f) const override {
    kernel_->with_model_catalog([&](const runtime::llm::ModelCatalog& c) { f(&c); });
  }
  std::expected<types::AgentId, std::string> spawn_agent(types::AgentManifest manifest) override {
    auto id = kernel_->spawn_agent_with_parent(std::move(manifest), std::nullopt);
    if (!id) return std::unexpected(id.error().to_string());
    return *id;
  }

  boost::asio::awaitable<std::expected<runtime::agent_loop::AgentLoopResult, std::string>> send_message(
      TurnRequest turn) override {
    std::optional<kernel::MessageTurnConstraints> constraints;
    if (turn.voice_input || turn.visibility)
      constraints = kernel::MessageTurnConstraints{turn.voice_input.value_or(false), turn.visibility};
    // The turn's tools reach the kernel through its own handle.
    std::shared_ptr<runtime::KernelHandle> handle = kernel_->kernel_handle();
    std::optional<types::OrchestrationContext> no_orchestration;
    std::optional<kernel::AdaptiveWorkflowOverrides> no_overrides;
    kernel::TurnResult result = co_await kernel_->send_message_with_handle_and_blocks(
        turn.agent, std::move(turn.text), handle, std::move(turn.blocks), std::move(turn.sender_id),
        std::move(turn.sender_name), no_orchestration, no_overrides, constraints);
    if (!result) co_return std::unexpected(result.error().to_string());
    co_return std::move(*result);
  }

  boost::asio::awaitable<std::expected<StreamingTurn, std::string>> send_message_streaming(TurnRequest turn) override {
    std::optional<kernel::MessageTurnConstraints> constraints;
    if (turn.voice_input || turn.visibility)
      constraints = kernel::MessageTurnConstraints{turn.voice_input.value_or(false), turn.visibility};
    std::shared_ptr<runtime::KernelHandle> handle = kernel_->kernel_handle();
    std::optional<types::OrchestrationContext> no_orchestration;
    auto started = co_await kernel_->send_message_streaming(turn.agent, std::move(turn.text), handle,
                                                            std::move(turn.sender_id), std::move(turn.sender_name),
                                                            std::move(turn.blocks), no_orchestration, constraints);
    if (!started) co_return std::unexpected(started.error().to_string());
    auto join = std::make_shared<kernel::StreamingTurnJoin>(std::move(started->join));
    StreamingTurn out{std::move(started->events), [join] { return join_outcome(join); }};
    co_return out;
  }

  // A running turn registers its side-remark and redirect senders for its duration.
  bool turn_loop_active(const types::AgentId& agent) const override {
    return kernel_->turn_state().btw_senders.get(agent).has_value();
  }
  bool inject_btw(const types::AgentId& agent, const std::string& text) override {
    return kernel_->inject_btw(agent, text);
  }
  bool inject_redirect(const types::AgentId& agent, const std::string& text) override {
    return kernel_->inject_redirect(agent, text);
  }
  bool stop_agent_run(const types::AgentId& id) override { return kernel_->stop_agent_run(id).value_or(false); }
  std::expected<std::string, std::string> verify_signed_manifest(std::string_view json) override {
    auto verified = kernel_->verify_signed_manifest(json);
    if (!verified) return std::unexpected(verified.error().to_string());
    return std::move(*verified);
  }
  // The global spend of the three windows against the configuration's budget.
  BudgetWindows budget_status() const override {
    const kernel::BudgetStatus s = kernel_->metering()->budget_status(config_->budget);
    return {s.hourly_spend, s.hourly_limit, s.daily_spend, s.daily_limit, s.monthly_spend, s.monthly_limit};
  }
  std::expected<void, std::string> kill_agent(const types::AgentId& id) override {
    return text_result(kernel_->kill_agent(id));
  }

  // The outside A2A agents that discovery at start found: each card's name and URL.
  std::vector<ExternalA2aAgent> external_a2a_agents() const override {
    std::vector<ExternalA2aAgent> out;
    for (auto& [name, url] : kernel_->services().a2a_agents->list())
      out.push_back(ExternalA2aAgent{std::move(url), std::move(name)});
    return out;
  }
  std::shared_ptr<runtime::a2a::A2aTaskStore> a2a_task_store() const override {
    return kernel_->services().a2a_tasks;
  }
  std::vector<std::string> mcp_server_names() const override {
    std::vector<std::string> names;
    for (const auto& server : kernel_->effective_mcp_servers()) names.push_back(server.name);
    return names;
  }
  std::vector<types::ToolDefinition> connected_mcp_tools() const override { return kernel_->mcp_tools(); }
  std::optional<std::vector<types::ToolDefinition>> effective_llm_tool_definitions(const types::AgentId& id) override {
    return kernel_->effective_llm_tool_definitions(id);
  }
  // The kernel's own operations: besides the registry and the agent's row, the running
  // agent's grants, quotas, triggers and schedule follow a new manifest.
  std::expected<void, std::string> set_agent_model(const types::AgentId& id, std::string model,
                                                   std::optional<std::string> provider) override {
    return text_result(kernel_->set_agent_model(id, std::move(model), std::move(provider)));
  }
  std::expected<void, std::string> set_agent_tool_filters(const types::AgentId& id,
                                                          std::optional<std::vector<std::string>> allowlist,
                                                          std::optional<std::vector<std::string>> blocklist) override {
    return text_result(kernel_->set_agent_tool_filters(id, std::move(allowlist), std::move(blocklist)));
  }
  std::expected<void, std::string> set_agent_skills(const types::AgentId& id,
                                                    std::vector<std::string> skills) override {
    return text_result(kernel_->set_agent_skills(id, std::move(skills)));
  }
  std::expected<void, std::string> set_agent_mcp_servers(const types::AgentId& id,
                                                         std::vector<std::string> servers) override {
    return text_result(kernel_->set_agent_mcp_servers(id, std::move(servers)));
  }
  std::expected<types::AgentEntry, ManifestUpdateError> apply_agent_manifest_update(
      const types::AgentId& id, types::AgentManifest manifest) override {
    auto updated = kernel_->apply_agent_manifest_update(id, std::move(manifest));
    if (!updated) return std::unexpected(manifest_update_error(id, updated.error()));
    return std::move(*updated);
  }

  std::expected<nlohmann::json, std::string> list_agent_sessions(const types::AgentId& agent) override {
    auto sessions = kernel_->list_agent_sessions(agent);
    if (!sessions) return std::unexpected(sessions.error().to_string());
    return nlohmann::json(std::move(*sessions));
  }
  std::expected<nlohmann::json, std::string> create_agent_session(const types::AgentId& agent,
                                                                  std::optional<std::string> label) override {
    auto created = kernel_->create_agent_session(agent, std::move(label));
    if (!created) return std::unexpected(created.error().to_string());
    return std::move(*created);
  }
  std::expected<void, std::string> switch_agent_session(const types::AgentId& agent,
                                                        const types::SessionId& session) override {
    return text_result(kernel_->switch_agent_session(agent, session));
  }
  std::expected<void, std::string> reset_session(const types::AgentId& agent) override {
    return text_result(kernel_->reset_session(agent));
  }
  std::expected<void, std::string> clear_agent_history(const types::AgentId& agent) override {
    return text_result(kernel_->clear_agent_history(agent));
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> compact_agent_session(types::AgentId agent) override {
    auto report = co_await kernel_->compact_agent_session(agent);
    if (!report) co_return std::unexpected(report.error().to_string());
    co_return std::move(*report);
  }

 private:
  std::shared_ptr<kernel::LiveTriggerEngine> live_triggers() const {
    return std::dynamic_pointer_cast<kernel::LiveTriggerEngine>(kernel_->services().triggers);
  }

  static boost::asio::awaitable<std::expected<runtime::agent_loop::AgentLoopResult, std::string>> join_outcome(
      std::shared_ptr<kernel::StreamingTurnJoin> join) {
    kernel::TurnResult result = co_await join->wait();
    if (!result) co_return std::unexpected(result.error().to_string());
    co_return std::move(*result);
  }

  std::shared_ptr<kernel::DuskwellKernel> kernel_;
  std::shared_ptr<const types::KernelConfig> config_;
  std::shared_ptr<const runtime::drivers::LlmCallMetrics> metrics_;
  std::once_flag shutdown_once_;
};

}  // namespace

std::shared_ptr<ApiKernel> make_api_kernel(std::shared_ptr<kernel::DuskwellKernel> kernel) {
  return std::make_shared<DuskwellApiKernel>(std::move(kernel));
}

}  // namespace kestovan::api
