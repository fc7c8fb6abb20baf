#pragma once
// Turns woken by event triggers: each fired trigger becomes one task that sends the trigger's
// message to its agent through the message entry (so it waits behind any other turn of that
// agent) and ends; nobody waits for it. A failure leaves the entry's records and one warning.

#include <boost/asio/any_io_executor.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kestovan/kernel/kernel_services.hpp"
#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/orchestration.hpp"

namespace kestovan::kernel {

class DuskwellKernel;

// Starts one detached task per dispatch, in order, on `executor`; none before the kernel's
// self handle is set or once the kernel is gone.
void spawn_triggered_turns(const DuskwellKernel& kernel, const boost::asio::any_io_executor& executor,
                           const std::vector<TriggerDispatch>& dispatches);

}  // namespace kestovan::kernel
