#pragma once
// A kernel handle whose every operation answers as a kernel with nothing configured would.
// Test doubles derive from it and override what their tests watch, so adding an operation to
// the handle touches this file only.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kestovan/runtime/kernel_handle.hpp"
#include "kestovan/runtime/tools/agent_pid_registry.hpp"

namespace kestovan::test {

class StubKernelHandle : public runtime::KernelHandle {
 public:
  std::expected<runtime::llm::LlmDriverPtr, std::string> get_llm_driver(
      const runtime::drivers::DriverConfig&) override {
    return std::unexpected(std::string("no driver factory in this test"));
  }
  std::optional<std::string> lookup_provider_url(std::string_view) override { return std::nullopt; }
  bool requires_approval(std::string_view) override { return false; }
  boost::asio::awaitable<std::expected<bool, std::string>> request_approval(std::string, std::string, std::string,
                                                                            nlohmann::json) override {
    co_return std::expected<bool, std::string>(false);
  }
  boost::asio::awaitable<std::expected<void, std::string>> notify_graph_memory_write(
      std::string, std::string, std::optional<runtime::agent_loop::GraphMemoryWriteProvenance>) override {
    co_return std::expected<void, std::string>();
  }
  std::expected<std::optional<nlohmann::json>, std::string> memory_recall(std::string_view) override {
    return std::optional<nlohmann::json>();
  }
  std::expected<void, std::string> memory_store(std::string_view, nlohmann::json) override { return {}; }
  void append_product_telemetry_jsonl(std::string_view, nlohmann::json) override {}

  void touch_agent(std::string_view) override {}
  std::optional<types::LlmConfig> live_llm_config() override { return std::nullopt; }
  void record_orchestration_trace(types::OrchestrationTraceEvent) override {}

  boost::asio::awaitable<std::expected<std::optional<types::ApprovalScope>, std::string>> request_tool_grant_approval(
      std::string, std::string, std::string, std::string, nlohmann::json) override {
    co_return std::optional<types::ApprovalScope>();
  }
  bool approval_list_written_explicitly() override { return false; }

  std::shared_ptr<runtime::tools::AgentPidRegistry> agent_pid_registry() override { return pid_registry_; }
  void record_shell_guard_event(std::optional<std::string_view>, std::string_view, std::string_view,
                                std::string_view) override {}

  std::expected<nlohmann::json, std::string> operator_terminal_snapshot_json(std::string_view) override {
    return std::unexpected(std::string("operator terminal not enabled"));
  }
  std::expected<nlohmann::json, std::string> operator_terminal_propose_command(
      std::string_view, std::string_view, std::string_view, std::optional<std::string_view>) override {
    return std::unexpected(std::string("operator terminal not enabled"));
  }
  std::expected<nlohmann::json, std::string> operator_terminal_propose_for_agent(
      std::string_view, std::string_view, std::optional<std::string_view>, std::optional<std::string_view>) override {
    return std::unexpected(std::string("operator terminal not enabled"));
  }
  boost::asio::awaitable<std::expected<void, std::string>> record_operator_terminal_command_event(
      std::string, runtime::TerminalCommandEvent) override {
    co_return std::expected<void, std::string>();
  }

  template <class T>
  using Result = std::expected<T, std::string>;
  using Spawned = Result<runtime::SpawnedAgent>;

  boost::asio::awaitable<Spawned> spawn_agent(std::string, std::optional<std::string>) override {
    co_return Spawned(std::unexpected(std::string("no kernel in this test")));
  }
  boost::asio::awaitable<Spawned> spawn_agent_checked(std::string, std::optional<std::string>,
                                                      std::vector<types::Capability>) override {
    co_return Spawned(std::unexpected(std::string("no kernel in this test")));
  }
  boost::asio::awaitable<Spawned> spawn_agent_with_context(std::string, std::optional<std::string>,
                                                           std::optional<types::OrchestrationContext>) override {
    co_return Spawned(std::unexpected(std::string("no kernel in this test")));
  }
  std::vector<runtime::AgentInfo> list_agents() override { return {}; }
  std::vector<runtime::AgentInfo> find_agents(std::string_view) override { return {}; }
  Result<types::AgentId> resolve_agent_id(std::string_view agent) override {
    if (auto id = types::AgentId::from_str(agent)) return *id;
    return std::unexpected("Agent not found: " + std::string(agent));
  }
  std::optional<std::string> agent_workspace_root(std::string_view) override { return std::nullopt; }
  Result<void> kill_agent(std::string_view) override { return std::unexpected(std::string("no kernel in this test")); }

  bool mission_substrate_enabled(std::string_view) override { return false; }
  std::vector<nlohmann::json> list_agent_pools() override { return {}; }
  boost::asio::awaitable<Spawned> spawn_agent_pool_worker(std::string pool, std::optional<std::string>) override {
    co_return Spawned(std::unexpected("Unknown agent pool: " + pool));
  }
  Result<void> set_pending_orchestration_ctx(std::string_view agent, types::OrchestrationContext) override {
    if (types::AgentId::from_str(agent)) return {};
    return std::unexpected("Agent not found: " + std::string(agent));
  }
  boost::asio::awaitable<Result<types::AgentId>> select_agent_for_task(std::string, std::vector<types::Capability>,
                                                                       std::vector<std::string>,
                                                                       runtime::DelegateStrategy,
                                                                       types::DelegateSelectionOptions) override {
    co_return Result<types::AgentId>(std::unexpected(std::string("No agents found matching required capabilities")));
  }
  std::vector<runtime::AgentInfo> find_by_capabilities(std::vector<types::Capability>, std::vector<std::string>,
                                                       std::vector<types::AgentId>) override {
    return {};
  }

  boost::asio::awaitable<Result<std::string>> send_to_agent(std::string, std::string) override {
    co_return Result<std::string>(std::unexpected(std::string("no kernel in this test")));
  }
  boost::asio::awaitable<Result<std::string>> send_to_agent_with_context(std::string, std::string,
                                                                         std::optional<types::OrchestrationContext>,
                                                                         runtime::agent_loop::AgentCallScope) override {
    co_return Result<std::string>(std::unexpected(std::string("no kernel in this test")));
  }
  boost::asio::awaitable<Result<void>> notify_inter_agent_message(std::string, std::string, std::string) override {
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> publish_event(std::string, nlohmann::json) override { co_return Result<void>(); }

  Result<std::vector<std::pair<std::string, nlohmann::json>>> memory_list(std::optional<std::string>) override {
    return std::vector<std::pair<std::string, nlohmann::json>>();
  }
  boost::asio::awaitable<Result<std::string>> knowledge_add_entity(types::Entity) override {
    co_return Result<std::string>(std::unexpected(std::string("no knowledge graph in this test")));
  }
  boost::asio::awaitable<Result<std::string>> knowledge_add_relation(types::Relation) override {
    co_return Result<std::string>(std::unexpected(std::string("no knowledge graph in this test")));
  }
  boost::asio::awaitable<Result<std::vector<types::GraphMatch>>> knowledge_query(types::GraphPattern) override {
    co_return std::vector<types::GraphMatch>();
  }

  boost::asio::awaitable<Result<std::string>> task_post(std::string, std::string, std::optional<std::string>,
                                                        std::optional<std::string>, std::optional<nlohmann::json>,
                                                        std::int64_t) override {
    co_return Result<std::string>(std::unexpected(std::string("no task queue in this test")));
  }
  boost::asio::awaitable<Result<std::optional<nlohmann::json>>> task_claim(std::string, std::optional<std::string>,
                                                                           std::uint8_t) override {
    co_return std::optional<nlohmann::json>();
  }
  boost::asio::awaitable<Result<void>> task_complete(std::string, std::string) override {
    co_return Result<void>(std::unexpected(std::string("no task queue in this test")));
  }
  boost::asio::awaitable<Result<std::vector<nlohmann::json>>> task_list(std::optional<std::string>) override {
    co_return std::vector<nlohmann::json>();
  }

  boost::asio::awaitable<Result<std::string>> request_user_question(std::string, std::string,
                                                                    std::optional<std::vector<std::string>>,
                                                                    std::uint64_t) override {
    co_return Result<std::string>(std::unexpected(std::string("Operator declined to answer the question")));
  }

  boost::asio::awaitable<Result<std::string>> cron_create(std::string, nlohmann::json) override {
    co_return Result<std::string>(std::unexpected(std::string("no cron scheduler in this test")));
  }
  boost::asio::awaitable<Result<std::vector<nlohmann::json>>> cron_list(std::string) override {
    co_return std::vector<nlohmann::json>();
  }
  boost::asio::awaitable<Result<void>> cron_cancel(std::string, std::string) override {
    co_return Result<void>(std::unexpected(std::string("no cron scheduler in this test")));
  }

  std::vector<nlohmann::json> hand_list() override { return {}; }
  Result<nlohmann::json> hand_install(std::string_view, std::string_view) override {
    return std::unexpected(std::string("no hands in this test"));
  }
  Result<nlohmann::json> hand_activate(std::string_view, std::map<std::string, nlohmann::json>) override {
    return std::unexpected(std::string("no hands in this test"));
  }
  Result<nlohmann::json> hand_status(std::string_view hand_id) override {
    return std::unexpected("No active instance found for hand '" + std::string(hand_id) + "'");
  }
  Result<void> hand_deactivate(std::string_view) override {
    return std::unexpected(std::string("no hands in this test"));
  }

  std::string list_channels_summary() override { return "No channels configured."; }
  boost::asio::awaitable<std::optional<std::string>> get_channel_default_recipient(std::string) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<Result<std::string>> send_channel_message(std::string, std::string, std::string,
                                                                   std::optional<std::string>) override {
    co_return Result<std::string>(std::unexpected(std::string("no channels in this test")));
  }
  boost::asio::awaitable<Result<std::string>> send_channel_media(std::string, std::string, std::string, std::string,
                                                                 std::optional<std::string>, std::optional<std::string>,
                                                                 std::optional<std::string>) override {
    co_return Result<std::string>(std::unexpected(std::string("no channels in this test")));
  }
  boost::asio::awaitable<Result<std::string>> send_channel_file_data(std::string, std::string,
                                                                     std::vector<std::uint8_t>, std::string,
                                                                     std::string, std::optional<std::string>) override {
    co_return Result<std::string>(std::unexpected(std::string("no channels in this test")));
  }

  std::vector<std::pair<std::string, std::string>> list_a2a_agents() override { return {}; }
  std::optional<std::string> get_a2a_agent_url(std::string_view) override { return std::nullopt; }
  std::vector<std::string> ssrf_allowed_hosts() override { return {}; }

 private:
  std::shared_ptr<runtime::tools::AgentPidRegistry> pid_registry_ =
      std::make_shared<runtime::tools::AgentPidRegistry>();
};

}  // namespace kestovan::test
