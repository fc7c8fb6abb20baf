#include "kestovan/kernel/mission_graph_store.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "kestovan/base/time.hpp"
#include "plix/memory/mission_query.hpp"
#include "plix/memory/store.hpp"

namespace kestovan::kernel {

namespace {

namespace contracts = plix::contracts;
namespace pm = plix::memory;

// The kernel's mission record and the contract record it is read from and written back as.
// While the kernel keeps a record of its own, the fields it does not know ride along whole.
template <class M = Mission>
M kernel_mission(const contracts::Mission& m) {
  if constexpr (std::is_same_v<M, contracts::Mission>) {
    return m;
  } else {
    M out;
    out.mission_id = m.mission_id.value;
    out.state = static_cast<decltype(out.state)>(m.state);
    out.last_orchestrator_turn_at = m.last_orchestrator_turn_at;
    out.other_fields = base::to_value(m);
    return out;
  }
}

template <class M = Mission>
std::expected<contracts::Mission, std::string> contract_mission(const M& m) {
  if constexpr (std::is_same_v<M, contracts::Mission>) {
    return m;
  } else {
    base::Value v = m.other_fields.is_map() ? m.other_fields : base::Value::map();
    v.set("mission_id", base::Value::from_string(m.mission_id));
    v.set("state",
          base::Value::from_string(std::string(base::enum_to_string(static_cast<contracts::MissionState>(m.state)))));
    std::erase_if(v.entries, [](const auto& e) { return e.first.text == "last_orchestrator_turn_at"; });
    if (m.last_orchestrator_turn_at)
      v.set("last_orchestrator_turn_at", base::Value::from_string(m.last_orchestrator_turn_at->to_rfc3339()));
    auto r = base::from_value<contracts::Mission>(v);
    if (!r) return std::unexpected(r.error().to_string());
    return std::move(*r);
  }
}

MissionGraphNode kernel_node(const pm::PlixMemoryNode& n) {
  MissionGraphNode out;
  out.id = n.id;
  out.category = std::string(base::enum_to_string(n.memory_category));
  if (const auto* m = n.node_type.get_if<pm::MissionPayload>()) out.mission = kernel_mission(m->mission);
  out.rest = base::to_value(n);
  return out;
}

std::expected<pm::PlixMemoryNode, std::string> graph_node(const MissionGraphNode& node) {
  base::Value v = node.rest.is_map() ? node.rest : base::Value::map();
  v.set("id", base::Value::from_string(node.id.to_string()));
  v.set("memory_category", base::Value::from_string(node.category));
  if (node.mission) {
    auto record = contract_mission(*node.mission);
    if (!record) return std::unexpected(record.error());
    base::Value payload = base::Value::map();
    payload.set("type", base::Value::from_string("mission"));
    payload.set("mission", base::to_value(*record));
    v.set("node_type", std::move(payload));
  }
  auto n = base::from_value<pm::PlixMemoryNode>(v);
  if (!n) return std::unexpected(n.error().to_string());
  return std::move(*n);
}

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
    return std::pair<base::Uuid, Mission>{g->mission_node_id, kernel_mission(g->mission)};
  }

  std::expected<std::uint32_t, std::string> count_progress_events_since(std::string_view agent_id,
                                                                        std::string_view mission_id,
                                                                        std::int64_t since) override {
    auto n = pm::count_progress_events_since(*store_, agent_id, mission_id, since);
    if (!n) return std::unexpected(n.error());
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, std::numeric_limits<std::uint32_t>::max()));
  }

  std::expected<std::optional<MissionGraphNode>, std::string> read_node(const base::Uuid& id) override {
    auto n = store_->read_node(id);
    if (!n) return std::unexpected(n.error());
    if (!*n) return std::optional<MissionGraphNode>{};
    return std::optional<MissionGraphNode>(kernel_node(**n));
  }

  std::expected<void, std::string> persist_node(const MissionGraphNode& node) override {
    auto n = graph_node(node);
    if (!n) return std::unexpected(n.error());
    return store_->write_node(*n);
  }

  std::expected<std::vector<MissionGraphNode>, std::string> find_by_type(std::string_view kind) override {
    auto nodes = store_->find_by_type(kind);
    if (!nodes) return std::unexpected(nodes.error());
    std::vector<MissionGraphNode> out;
    for (const auto& n : *nodes) out.push_back(kernel_node(n));
    return out;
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
