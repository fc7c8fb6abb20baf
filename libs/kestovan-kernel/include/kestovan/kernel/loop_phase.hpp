#pragma once
// The callback the agent loops report their phases through: it records the phase for the
// heartbeat, offers it to the turn's stream when there is one, and broadcasts running phases
// as agent activity. It never blocks the loop: a full stream and the bus publication are
// served by detached tasks on `executor`.

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>

#include "kestovan/runtime/agent_loop/agent_loop.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"
#include "kestovan/types/agent_id.hpp"

namespace kestovan::kernel {

class DuskwellKernel;

runtime::agent_loop::PhaseCallback loop_phase_callback(std::shared_ptr<DuskwellKernel> kernel,
                                                       const types::AgentId& agent,
                                                       std::optional<runtime::llm::StreamSender> stream,
                                                       boost::asio::any_io_executor executor);

}  // namespace kestovan::kernel
