#pragma once
// The kernel side of the channel bridge: every ChannelBridgeHandle operation carried to the
// DuskwellKernel and its services, and their outcomes turned into the texts chat users see.
// One is made per bridge start (its uptime counts from there) with the `channels` section
// that bridge started from, so a reload applies new per-channel overrides.

#include <chrono>
#include <memory>

#include "kestovan/channels/bridge/handle.hpp"
#include "kestovan/kernel/triggers.hpp"
#include "kestovan/types/config/channels.hpp"

namespace kestovan::kernel {
class DuskwellKernel;
}

namespace kestovan::api {

class KernelBridgeAdapter final : public channels::ChannelBridgeHandle {
 public:
  using Clock = std::chrono::steady_clock;
  KernelBridgeAdapter(std::shared_ptr<kernel::DuskwellKernel> kernel, types::ChannelsConfig channels,
                      Clock::time_point started_at = Clock::now());

  Task<channels::HandleResult<std::string>> send_message(types::AgentId agent, std::string text) override;
  Task<channels::HandleResult<std::string>> send_message_with_blocks(types::AgentId agent,
                                                                     std::vector<types::ContentBlock> blocks) override;
  Task<channels::HandleResult<std::optional<types::AgentId>>> find_agent_by_name(std::string name) override;
  Task<channels::HandleResult<AgentList>> list_agents() override;
  Task<channels::HandleResult<types::AgentId>> spawn_agent_by_name(std::string name) override;
  Task<std::string> uptime_info() override;
  Task<std::string> list_models_text() override;
  Task<std::string> list_providers_text() override;
  Task<channels::HandleResult<std::string>> reset_session(types::AgentId agent) override;
  Task<channels::HandleResult<std::string>> compact_session(types::AgentId agent) override;
  Task<channels::HandleResult<std::string>> set_model(types::AgentId agent, std::string model) override;
  Task<channels::HandleResult<std::string>> stop_run(types::AgentId agent) override;
  Task<channels::HandleResult<std::string>> session_usage(types::AgentId agent) override;
  Task<channels::HandleResult<std::string>> set_thinking(types::AgentId agent, bool on) override;
  Task<std::string> list_skills_text() override;
  Task<std::string> list_hands_text() override;
  Task<channels::HandleResult<>> authorize_channel_user(std::string channel_key, std::string user_id,
                                                        std::string action) override;
  Task<std::optional<types::ChannelOverrides>> channel_overrides(std::string channel_key) override;
  Task<void> record_delivery(types::AgentId agent, std::string channel_key, std::string recipient, bool success,
                             std::optional<std::string> error, std::optional<std::string> thread_id) override;
  Task<std::optional<std::string>> check_auto_reply(types::AgentId agent, std::string text) override;
  Task<std::string> list_workflows_text() override;
  Task<std::string> run_workflow_text(std::string name, std::string input) override;
  Task<std::string> list_triggers_text() override;
  Task<std::string> create_trigger_text(std::string agent_name, std::string pattern, std::string prompt) override;
  Task<std::string> delete_trigger_text(std::string id_prefix) override;
  Task<std::string> list_schedules_text() override;
  Task<std::string> manage_schedule_text(std::string action, std::vector<std::string> rest) override;
  Task<std::string> list_approvals_text() override;
  Task<std::string> resolve_approval_text(std::string id_prefix, bool approve) override;
  Task<std::string> budget_text() override;
  Task<std::string> peers_text() override;
  Task<std::string> a2a_agents_text() override;

 private:
  // The agent's registered name, or its id when it is not registered.
  std::string agent_label(const types::AgentId& agent) const;

  std::shared_ptr<kernel::DuskwellKernel> kernel_;
  types::ChannelsConfig channels_;
  Clock::time_point started_at_;
};

// The status line of `uptime_info` for `seconds` since the bridge start and `agents` agents.
std::string uptime_text(std::uint64_t seconds, std::size_t agents);
// A trigger pattern as typed after /trigger ("lifecycle", "spawned:<name>", "match:<text>",
// "orch_trace:<filters>" ...), matched exactly; none for any other text.
std::optional<kernel::TriggerPattern> parse_chat_trigger_pattern(std::string_view text);
// The overrides of the record under `key` ("telegram" ...; "lark" counts as "feishu").
std::optional<types::ChannelOverrides> overrides_for_key(const types::ChannelsConfig& channels, std::string_view key);

}  // namespace kestovan::api
