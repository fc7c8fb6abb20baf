#pragma once
// At start, every existing graph-memory database is opened once (bringing its schema up to
// date) and its mission nodes read, so a database that cannot be migrated or read shows in
// the log at start rather than in the middle of a mission. Changes nothing.

#include <filesystem>
#include <memory>
#include <string_view>

#include "kestovan/kernel/mission_interfaces.hpp"

namespace kestovan::kernel {

class AgentRegistry;

void smoke_test_agent_graph(const std::shared_ptr<MissionGraphStoreOpener>& graph, const std::filesystem::path& home,
                            std::string_view agent_id);
void smoke_test_all_agents(const std::shared_ptr<MissionGraphStoreOpener>& graph, const std::filesystem::path& home,
                           const AgentRegistry& registry);

}  // namespace kestovan::kernel
