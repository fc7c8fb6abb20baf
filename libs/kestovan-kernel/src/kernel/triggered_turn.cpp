#include "kestovan/kernel/triggered_turn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel_log.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/runtime/agent_loop/agent_loop.hpp"

namespace kestovan::kernel {

namespace {

boost::asio::awaitable<void> run_triggered_turn(std::shared_ptr<DuskwellKernel> kernel, types::AgentId agent,
                                                std::string message, std::optional<types::OrchestrationContext> ctx) {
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
    boost::asio::co_spawn(executor, run_triggered_turn(std::move(strong), d.agent_id, d.prompt, d.context),
                          boost::asio::detached);
  }
}

}  // namespace kestovan::kernel
