#include "kestovan/kernel/mission_migration_smoke.hpp"

#include <system_error>

#include "kernel_log.hpp"
#include "kestovan/kernel/registry.hpp"

namespace kestovan::kernel {

void smoke_test_agent_graph(const std::shared_ptr<MissionGraphStoreOpener>& graph, const std::filesystem::path& home,
                            std::string_view agent_id) {
  if (!graph) return;
  auto log = kernel_log();
  const auto path = agent_graph_db_path(home, agent_id);
  if (std::error_code ec; !std::filesystem::exists(path, ec)) return;
  auto store = graph->open(path);
  if (!store) {
    log->warn("mission migration smoke: open failed agent_id={} path={} error={}", agent_id, path.string(),
              store.error());
    return;
  }
  auto missions = (*store)->find_by_type("mission");
  if (!missions)
    log->warn("mission migration smoke: mission query failed agent_id={} path={} error={}", agent_id, path.string(),
              missions.error());
  else
    log->debug("mission migration smoke: ok agent_id={} mission_nodes={}", agent_id, missions->size());
}

void smoke_test_all_agents(const std::shared_ptr<MissionGraphStoreOpener>& graph, const std::filesystem::path& home,
                           const AgentRegistry& registry) {
  for (const auto& entry : registry.list()) smoke_test_agent_graph(graph, home, entry.id.to_string());
}

}  // namespace kestovan::kernel
