#pragma once
// The ApiKernel of a running daemon: the API's view of one DuskwellKernel.

#include <memory>

#include "kestovan/api/server/app_state.hpp"

namespace kestovan::kernel {
class DuskwellKernel;
}

namespace kestovan::api {

// The kernel's services as the routes reach them. Stopping through the API runs the
// kernel's shutdown once; later calls (the host's own, on its way out) return at once.
std::shared_ptr<ApiKernel> make_api_kernel(std::shared_ptr<kernel::DuskwellKernel> kernel);

// Points the status route's compression, graph-memory prompt-accounting and quota-block
// figures at the ledger; a failing query makes the route use its fallback figures.
void fill_usage_ledger_counters(CounterSources& counters, std::shared_ptr<const memory::UsageStore> usage);

// Points the metrics route's planner block and the status route's resource-governance figures
// at the process-wide counters.
void fill_planner_counters(CounterSources& counters);
// The prompt memory's counters and its latest selection's debug entries.
void fill_graph_memory_counters(CounterSources& counters);

}  // namespace kestovan::api
