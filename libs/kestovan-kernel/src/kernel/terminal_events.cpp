// Operator-terminal command events remembered by the agent: on the last assistant message
// of its current session, as a graph-memory fact, and as a graph-memory write notice. All of
// it is best effort: failures are logged and the caller always succeeds.
//
// The session part is a read-modify-write of the whole session, so it runs under the
// agent's turn lock, or a turn saving the same session would drop it. The lock is never
// waited for inline: the event may come from a tool inside that very turn (which holds
// the lock until it ends), so a held lock defers the update to a task that applies it once
// the turn is done.

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "kernel_log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/kernel/turn_host_meta.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/agent_loop/neighbours/graph_memory.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "kestovan/runtime/terminal_command_event.hpp"
#include "turn_lock.hpp"

namespace kestovan::kernel {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kTerminalSummaryCommandBytes = 120;
constexpr float kTerminalFactConfidence = 0.9f;

asio::awaitable<void> write_terminal_fact(std::shared_ptr<GraphMemoryWriter> graphs, std::string agent_text,
                                          std::string fact) {
  auto writer = graphs->open_with_notify(agent_text);
  if (!writer) co_return;
  std::vector<std::string> tags{"terminal:command"};
  const base::Uuid source_turn = base::Uuid::v4();
  co_await writer->record_fact_with_tags(std::move(fact), std::move(tags), std::nullopt, source_turn,
                                         kTerminalFactConfidence);
}

asio::awaitable<void> append_terminal_event_after_turn(std::shared_ptr<DuskwellKernel> kernel,
                                                       std::shared_ptr<TurnLock> lock, types::AgentId agent,
                                                       nlohmann::json event) {
  TurnLock::Guard held = co_await TurnLock::lock(std::move(lock));
  kernel->append_operator_terminal_event_to_session(agent, std::move(event));
}

}  // namespace

void DuskwellKernel::append_operator_terminal_event_to_session(const types::AgentId& agent, nlohmann::json event) {
  auto entry = registry_.get(agent);
  if (!entry) return;
  auto loaded = memory_->sessions().get_session(entry->session_id);
  if (!loaded || !*loaded) return;
  memory::Session session = std::move(**loaded);
  if (!turn_host_meta::append_operator_terminal_event(session.messages, std::move(event))) return;
  if (auto saved = memory_->sessions().save_session(session); !saved)
    kernel_log()->warn("operator terminal event: failed to save session host_meta agent_id={} error={}", agent,
                       saved.error().to_string());
}

asio::awaitable<void> DuskwellKernel::persist_operator_terminal_command_event(types::AgentId agent,
                                                                              runtime::TerminalCommandEvent event) {
  auto log = kernel_log();
  const std::string agent_text = agent.to_string();
  nlohmann::json value = base::to_json_value(event);
  if (!value.is_object()) {
    log->warn("operator terminal event: json encode failed error={}", "the event is not a JSON object");
    co_return;
  }

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<TurnLock> lock = turn_state_->agent_turn_locks.upsert(agent, [&](std::shared_ptr<TurnLock>& slot) {
    if (!slot) slot = std::make_shared<TurnLock>();
    return slot;
  });
  if (auto held = TurnLock::try_lock(lock)) {
    append_operator_terminal_event_to_session(agent, std::move(value));
  } else if (auto kernel = self()) {
    asio::co_spawn(ex, append_terminal_event_after_turn(std::move(kernel), std::move(lock), agent, std::move(value)),
                   asio::detached);
  } else {
    // No shared kernel to keep alive for a later update: apply it now.
    append_operator_terminal_event_to_session(agent, std::move(value));
  }

  std::string fact = base::to_json(event);
  if (fact.empty()) {
    log->warn("operator terminal event: fact json failed error={}", "the event could not be written as JSON");
    co_return;
  }
  asio::co_spawn(ex, write_terminal_fact(services_.graph_writer, agent_text, std::move(fact)), asio::detached);

  runtime::agent_loop::GraphMemoryWriteProvenance provenance;
  provenance.node_kind = "semantic";
  provenance.reason = "operator_terminal_command";
  provenance.summary =
      fmt::format("Terminal {}: {}", event.action, base::utf8::truncate(event.command, kTerminalSummaryCommandBytes));
  provenance.tool_name = "terminal_propose_command";
  auto handle = kernel_handle();
  if (!handle) {
    log->warn("operator terminal event: GraphMemoryWrite notify failed agent={} error={}", agent_text,
              "the kernel has no handle yet");
    co_return;
  }
  std::string kind = "terminal_command";
  std::optional<runtime::agent_loop::GraphMemoryWriteProvenance> prov(std::move(provenance));
  auto notified = co_await handle->notify_graph_memory_write(agent_text, std::move(kind), std::move(prov));
  if (!notified)
    log->warn("operator terminal event: GraphMemoryWrite notify failed agent={} error={}", agent_text,
              notified.error());
}

}  // namespace kestovan::kernel
