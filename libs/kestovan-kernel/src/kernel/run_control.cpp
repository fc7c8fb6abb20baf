// Steering a running LLM turn from outside: side remarks and redirects go to the channels the
// turn registered for its loop; a stop cancels a running LLM turn on either road (a finished
// turn has taken its handle away, so a stop finds only running ones). None of them waits.

#include <nlohmann/json.hpp>

#include "kernel_log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/conversation_telemetry_runtime.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/memory/conversation_telemetry.hpp"
#include "streaming_turn_internal.hpp"
#include "turn_internal.hpp"

namespace kestovan::kernel {

namespace {

constexpr std::size_t kInjectionPreviewBytes = 4000;

using InjectionMap = base::ShardedMap<types::AgentId, TurnOwned<base::ChannelSender<std::string>>>;

bool inject(DuskwellKernel& k, InjectionMap& senders, const types::AgentId& agent, std::string text,
            std::string_view kind) {
  // Queued under the shard's read lock, so the turn cannot take its sender away meanwhile.
  const bool queued =
      senders.read(agent, [&](const auto& owned) { return owned.value.try_send(text); }).value_or(false);
  if (!queued) return false;
  if (auto run = k.turn_state().conversation_telemetry_turns.get(agent); run && *run) {
    nlohmann::json payload{{"kind", kind}};
    if (k.conversation_telemetry().settings().redact_message_bodies) {
      payload["redacted"] = true;
      payload["chars"] = base::utf8::char_count(text);
    } else {
      payload["text_preview"] = std::string(base::utf8::truncate(text, kInjectionPreviewBytes));
    }
    (*run)->event("context_injection", std::move(payload));
  }
  return true;
}

}  // namespace

KernelError stopped_turn_error() { return types::DuskwellError::Internal(std::string(kAgentRunCancelled)); }

bool is_stopped_turn(const KernelError& error) { return error == stopped_turn_error(); }

bool DuskwellKernel::inject_btw(const types::AgentId& agent_id, std::string text) {
  return inject(*this, turn_state_->btw_senders, agent_id, std::move(text), "btw");
}

bool DuskwellKernel::inject_redirect(const types::AgentId& agent_id, std::string text) {
  return inject(*this, turn_state_->redirect_senders, agent_id, std::move(text), "redirect");
}

KernelResult<bool> DuskwellKernel::stop_agent_run(const types::AgentId& agent_id) {
  std::optional<TurnOwned<std::function<void()>>> handle = turn_state_->turn_abort_handles.get(agent_id);
  if (!handle) return false;
  // Only the handle taken here: a turn registered meanwhile keeps its own.
  turn_state_->turn_abort_handles.erase_if(agent_id, [&](const auto& owned) { return owned.turn == handle->turn; });
  if (handle->value) handle->value();
  kernel_log()->info("{} agent_id={}", kAgentRunCancelled, agent_id);
  return true;
}

}  // namespace kestovan::kernel
