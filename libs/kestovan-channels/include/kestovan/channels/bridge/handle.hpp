#pragma once
// Everything the channel bridge needs of the kernel, in one interface so the bridge does
// not depend on the kernel's types. The kernel side implements it once and shares one
// object with every dispatch task; every operation may run concurrently with any other.
// Failures are plain error texts; the operations ending in `_text`, and `uptime_info`,
// never fail: they return finished reply text with any failure written into it.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/config/channels.hpp"
#include "kestovan/types/message.hpp"

namespace kestovan::channels {

template <class T = void>
using HandleResult = std::expected<T, std::string>;

struct PendingApproval {
  std::string id;
  std::string tool_name;
};

class ChannelBridgeHandle {
 public:
  template <class T>
  using Task = boost::asio::awaitable<T>;
  using AgentList = std::vector<std::pair<types::AgentId, std::string>>;

  virtual ~ChannelBridgeHandle() = default;

  // One turn of the agent; the reply text, empty for a silent turn.
  virtual Task<HandleResult<std::string>> send_message(types::AgentId agent, std::string text) = 0;
  virtual Task<HandleResult<std::string>> send_message_with_blocks(types::AgentId agent,
                                                                   std::vector<types::ContentBlock> blocks) = 0;
  // Exact, case-sensitive name.
  virtual Task<HandleResult<std::optional<types::AgentId>>> find_agent_by_name(std::string name) = 0;
  virtual Task<HandleResult<AgentList>> list_agents() = 0;
  virtual Task<HandleResult<types::AgentId>> spawn_agent_by_name(std::string name) = 0;
  virtual Task<HandleResult<std::string>> transcribe_audio(std::vector<std::uint8_t> audio);
  virtual Task<std::vector<PendingApproval>> pending_approvals_for_agent(types::AgentId agent);
  virtual Task<std::string> uptime_info() = 0;
  virtual Task<std::string> list_models_text() = 0;
  virtual Task<std::string> list_providers_text() = 0;
  virtual Task<HandleResult<std::string>> reset_session(types::AgentId agent) = 0;
  virtual Task<HandleResult<std::string>> compact_session(types::AgentId agent) = 0;
  // An empty model name asks for the current model.
  virtual Task<HandleResult<std::string>> set_model(types::AgentId agent, std::string model) = 0;
  virtual Task<HandleResult<std::string>> stop_run(types::AgentId agent) = 0;
  virtual Task<HandleResult<std::string>> session_usage(types::AgentId agent) = 0;
  virtual Task<HandleResult<std::string>> set_thinking(types::AgentId agent, bool on) = 0;
  virtual Task<std::string> list_skills_text() = 0;
  virtual Task<std::string> list_hands_text() = 0;
  // Nothing on success, else the refusal text. Actions: "chat", "dm_allowed", "spawn",
  // "configure".
  virtual Task<HandleResult<>> authorize_channel_user(std::string channel_key, std::string user_id,
                                                      std::string action) = 0;
  // The overrides of the platform configured under `channel_key`; none when no platform is.
  virtual Task<std::optional<types::ChannelOverrides>> channel_overrides(std::string channel_key) = 0;
  virtual Task<void> record_delivery(types::AgentId agent, std::string channel_key, std::string recipient,
                                     bool success, std::optional<std::string> error,
                                     std::optional<std::string> thread_id) = 0;
  // The automatic answer to the message, when the auto-reply settings give one.
  virtual Task<std::optional<std::string>> check_auto_reply(types::AgentId agent, std::string text) = 0;
  virtual Task<std::string> list_workflows_text() = 0;
  virtual Task<std::string> run_workflow_text(std::string name, std::string input) = 0;
  virtual Task<std::string> list_triggers_text() = 0;
  virtual Task<std::string> create_trigger_text(std::string agent_name, std::string pattern, std::string prompt) = 0;
  virtual Task<std::string> delete_trigger_text(std::string id_prefix) = 0;
  virtual Task<std::string> list_schedules_text() = 0;
  // `action` is "add", "del" or "run"; `rest` the words after it.
  virtual Task<std::string> manage_schedule_text(std::string action, std::vector<std::string> rest) = 0;
  virtual Task<std::string> list_approvals_text() = 0;
  virtual Task<std::string> resolve_approval_text(std::string id_prefix, bool approve) = 0;
  virtual Task<std::string> budget_text() = 0;
  virtual Task<std::string> peers_text() = 0;
  virtual Task<std::string> a2a_agents_text() = 0;
};

}  // namespace kestovan::channels
