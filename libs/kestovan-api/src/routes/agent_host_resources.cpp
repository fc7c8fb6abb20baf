#include "routes/agent_host_resources.hpp"

#include "kestovan/api/daemons/host_resources.hpp"
#include "kestovan/base/record.hpp"
#include "routes/route_support.hpp"

namespace kestovan::api::routes {

namespace asio = boost::asio;

asio::awaitable<Response> get_agent_host_resources(AppStatePtr state, Request& req) {
  const std::string raw = path_param(req, "id");
  // A UUID is taken as it is (the agent need not exist); anything else names an agent.
  std::optional<types::AgentId> id;
  if (auto parsed = types::AgentId::from_str(raw))
    id = *parsed;
  else if (auto entry = state->kernel->registry().find_by_name(raw))
    id = entry->id;
  if (!id) co_return json_reply(400, {{"error", "Agent not found: " + raw}});
  const std::string key = id->to_string();

  const AgentHostResourcesSnapshot snap =
      state->host_resources ? state->host_resources->snapshot() : AgentHostResourcesSnapshot{};
  nlohmann::json processes = nlohmann::json::array();
  for (const auto& p : snap.processes) {
    if (processes.size() >= kMaxHostProcessesPerAgent) break;
    if (p.agent_id == key) processes.push_back(base::to_json_value(p));
  }
  nlohmann::json rollup;
  for (const auto& r : snap.rollups)
    if (r.agent_id == key) {
      rollup = base::to_json_value(r);
      break;
    }
  co_return json_reply(200, {{"agent_id", key},
                             {"logical_cpus", snap.logical_cpus},
                             {"memory_total_bytes", snap.memory_total_bytes},
                             {"processes", std::move(processes)},
                             {"rollup", std::move(rollup)},
                             {"sampled_at_ms", snap.sampled_at_ms},
                             {"snapshot_supported", snap.snapshot_supported}});
}

}  // namespace kestovan::api::routes
