#include "kestovan/kernel/mission_graph_store.hpp"

#include <algorithm>
#include <limits>

#include "plix/memory/mission_query.hpp"
#include "plix/memory/store.hpp"

namespace kestovan::kernel {

namespace {

namespace pm = plix::memory;

class PlixMissionGraphStore final : public MissionGraphStore {
 public:
  explicit PlixMissionGraphStore(std::unique_ptr<pm::SqliteGraphStore> store) : store_(std::move(store)) {}

  std::expected<std::vector<MissionSummary>, std::string> find_active_missions(std::string_view agent_id) override {
    return pm::find_active_missions(*store_, agent_id);
  }

  std::expected<std::pair<base::Uuid, Mission>, std::string> mission_subgraph(std::string_view agent_id,
                                                                              std::string_view mission_id) override {
    auto g = pm::mission_subgraph(*store_, agent_id, mission_id);
    if (!g) return std::unexpected(g.error());
    return std::pair<base::Uuid, Mission>{g->mission_node_id, std::move(g->mission)};
  }

  std::expected<std::uint32_t, std::string> count_progress_events_since(std::string_view agent_id,
                                                                        std::string_view mission_id,
                                                                        std::int64_t since) override {
    auto n = pm::count_progress_events_since(*store_, agent_id, mission_id, since);
    if (!n) return std::unexpected(n.error());
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, std::numeric_limits<std::uint32_t>::max()));
  }

  std::expected<std::optional<MissionGraphNode>, std::string> read_node(const base::Uuid& id) override {
    return store_->read_node(id);
  }

  std::expected<void, std::string> persist_node(const MissionGraphNode& node) override {
    return store_->write_node(node);
  }

  std::expected<std::vector<MissionGraphNode>, std::string> find_by_type(std::string_view kind) override {
    return store_->find_by_type(kind);
  }

 private:
  std::unique_ptr<pm::SqliteGraphStore> store_;
};

class PlixMissionGraphOpener final : public MissionGraphStoreOpener {
 public:
  std::expected<std::unique_ptr<MissionGraphStore>, std::string> open(const std::filesystem::path& path) override {
    auto store = pm::SqliteGraphStore::open(path.string());
    if (!store) return std::unexpected(store.error());
    return std::unique_ptr<MissionGraphStore>(new PlixMissionGraphStore(std::move(*store)));
  }
};

}  // namespace

std::shared_ptr<MissionGraphStoreOpener> plix_mission_graph_opener() {
  return std::make_shared<PlixMissionGraphOpener>();
}

}  // namespace kestovan::kernel
