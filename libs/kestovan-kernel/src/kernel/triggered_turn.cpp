#include "kestovan/kernel/triggered_turn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel_log.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/kernel/triggers.hpp"
#include "kestovan/runtime/agent_loop/agent_loop.hpp"

namespace kestovan::kernel {

namespace {

std::int64_t wake_level(const std::optional<types::OrchestrationContext>& ctx) {
  if (!ctx) return 0;
  auto it = ctx->shared_vars.find("trigger_wake_level");
  return it != ctx->shared_vars.end() && it->second.is_number_integer() ? it->second.get<std::int64_t>() : 0;
}

boost::asio::awaitable<void> run_triggered_turn(std::shared_ptr<DuskwellKernel> kernel, types::AgentId agent,
                                                std::string message, std::optional<types::OrchestrationContext> ctx) {
  // While the turn runs, the events its agent causes are one wake level above it.
  auto live = std::dynamic_pointer_cast<LiveTriggerEngine>(kernel->services().triggers);
  const std::int64_t level = wake_level(ctx);
  struct Wake {
    std::shared_ptr<LiveTriggerEngine> engine;
    types::AgentId agent;
    std::int64_t level;
    ~Wake() {
      if (!engine) return;
      engine->wake_ends(agent, level);
      engine->release_dispatch_slot();
    }
  } wake{live, agent, level};
  if (live) live->wake_begins(agent, level);
  std::shared_ptr<runtime::KernelHandle> handle = kernel->kernel_handle();
  auto result = co_await kernel->send_message_with_handle_and_blocks(agent, std::move(message), std::move(handle),
                                                                     std::nullopt, std::nullopt, std::nullopt,
                                                                     std::move(ctx), std::nullopt, std::nullopt);
  if (!result) kernel_log()->warn("Trigger dispatch failed: {} agent={}", result.error().to_string(), agent);
}

}  // namespace

void spawn_triggered_turns(const DuskwellKernel& kernel, const boost::asio::any_io_executor& executor,
                           const std::vector<TriggerDispatch>& dispatches) {
  for (const auto& d : dispatches) {
    std::shared_ptr<DuskwellKernel> strong = kernel.self();
    if (!strong) return;  // handle unset, or the kernel is going away
    auto live = std::dynamic_pointer_cast<LiveTriggerEngine>(strong->services().triggers);
    if (live && !live->take_dispatch_slot()) {
      kernel_log()->warn("Trigger dispatch dropped: {} already in flight agent={}", kMaxDispatchesInFlight, d.agent_id);
      continue;
    }
    boost::asio::co_spawn(executor, run_triggered_turn(std::move(strong), d.agent_id, d.prompt, d.context),
                          boost::asio::detached);
  }
}

}  // namespace kestovan::kernel
