// Graph snapshots: export, import and validation of one agent's nodes and edges.

#include <cmath>
#include <unordered_set>

#include "kestovan/base/json_text.hpp"
#include "kestovan/base/utf8.hpp"
#include "plix/memory/store.hpp"
#include "store_sql.hpp"

namespace plix::memory {

using detail::sql_text;

namespace {

constexpr std::string_view kAgentNodes =
    " FROM plix_graph_nodes WHERE COALESCE(json_extract(payload, '$.agent_id'), '') = ?1";

SnapshotImportError storage(std::string message) {
  SnapshotImportError e;
  e.kind = SnapshotImportError::Kind::Storage;
  e.message = std::move(message);
  return e;
}

std::optional<std::string> trimmed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = base::utf8::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::string SnapshotImportError::to_string() const {
  if (kind == Kind::Version) return "unsupported snapshot schema_version '" + found + "'; expected '" + expected + "'";
  return message;
}

std::expected<nlohmann::json, std::string> snapshot_to_json(const AgentGraphSnapshot& s) {
  nlohmann::json j = nlohmann::json::object();
  j["agent_id"] = s.agent_id;
  nlohmann::json edges = nlohmann::json::array();
  for (const auto& e : s.edges) {
    nlohmann::json o = nlohmann::json::object();
    o["edge_type"] = e.edge_type;
    o["metadata"] = e.metadata ? *e.metadata : nlohmann::json(nullptr);
    o["source_id"] = e.source_id.to_string();
    o["target_id"] = e.target_id.to_string();
    o["weight"] = e.weight;
    edges.push_back(std::move(o));
  }
  j["edges"] = std::move(edges);
  j["exported_at"] = s.exported_at.to_rfc3339();
  nlohmann::json nodes = nlohmann::json::array();
  for (const auto& n : s.nodes) {
    auto text = node_to_json(n);
    if (!text) return std::unexpected(text.error());
    nodes.push_back(nlohmann::json::parse(*text, nullptr, false));
  }
  j["nodes"] = std::move(nodes);
  j["schema_version"] = s.schema_version;
  return j;
}

std::expected<std::vector<SnapshotEdge>, std::string> collect_snapshot_edges_for_id_set(
    base::SqliteConnection& conn, const std::vector<std::string>& ids) {
  const std::unordered_set<std::string> set(ids.begin(), ids.end());
  auto st = conn.prepare("SELECT from_id, to_id, label, weight, metadata FROM plix_graph_edges");
  if (!st) return std::unexpected(sql_text(st.error()));
  std::vector<SnapshotEdge> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(sql_text(row.error()));
    if (!*row) break;
    const std::string from(st->column_text_view(0));
    const std::string to(st->column_text_view(1));
    if (!set.contains(from) || !set.contains(to)) continue;
    SnapshotEdge e;
    auto f = base::Uuid::parse(from);
    if (!f) return std::unexpected("UUID parsing failed: invalid edge end `" + from + "`");
    auto t = base::Uuid::parse(to);
    if (!t) return std::unexpected("UUID parsing failed: invalid edge end `" + to + "`");
    e.source_id = *f;
    e.target_id = *t;
    e.edge_type = std::string(st->column_text_view(2));
    e.weight = st->column_double(3);
    if (st->column_type(4) != base::SqlType::Null) {
      const auto text = st->column_text_view(4);
      if (!text.empty()) {
        try {
          e.metadata = nlohmann::json::parse(text);
        } catch (const nlohmann::json::exception& ex) {
          return std::unexpected(std::string(ex.what()));
        }
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::expected<AgentGraphSnapshot, std::string> SqliteGraphStore::export_graph(std::string_view agent_id) {
  detail::ReadScope read(*conn_);
  auto st = conn_->prepare("SELECT payload" + std::string(kAgentNodes));
  if (!st) return std::unexpected(sql_text(st.error()));
  (void)st->bind_text(1, agent_id);
  AgentGraphSnapshot snap;
  std::vector<std::string> ids;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(sql_text(row.error()));
    if (!*row) break;
    auto node = detail::parse_payload(st->column_text_view(0));
    if (!node) return std::unexpected(node.error());
    ids.push_back(node->id.to_string());
    snap.nodes.push_back(std::move(*node));
  }
  auto edges = collect_snapshot_edges_for_id_set(*conn_, ids);
  if (!edges) return std::unexpected(edges.error());
  snap.agent_id = std::string(agent_id);
  snap.exported_at = base::Timestamp::now();
  snap.schema_version = std::string(kSnapshotSchemaVersion);
  snap.edges = std::move(*edges);
  return snap;
}

std::expected<void, SnapshotImportError> SqliteGraphStore::import_graph_checked(const AgentGraphSnapshot& snapshot,
                                                                                bool allow_dangling_edges) {
  if (snapshot.schema_version != kSnapshotSchemaVersion) {
    SnapshotImportError e;
    e.kind = SnapshotImportError::Kind::Version;
    e.found = snapshot.schema_version;
    e.expected = std::string(kSnapshotSchemaVersion);
    return std::unexpected(e);
  }
  // Everything that can be refused is refused before the database is touched: snapshots come
  // from files and other agents.
  if (snapshot.nodes.size() > limits_.max_nodes)
    return std::unexpected(storage("snapshot holds " + std::to_string(snapshot.nodes.size()) + " nodes; at most " +
                                   std::to_string(limits_.max_nodes) + " are imported"));
  std::vector<std::string> payloads;
  payloads.reserve(snapshot.nodes.size());
  std::size_t total = 0;
  for (const auto& n : snapshot.nodes) {
    if (!n.agent_id.empty() && n.agent_id != snapshot.agent_id)
      return std::unexpected(storage("snapshot node " + n.id.to_string() + " belongs to agent '" + n.agent_id +
                                     "', not to '" + snapshot.agent_id + "'"));
    auto text = node_to_json(n);
    if (!text) return std::unexpected(storage(text.error()));
    total += text->size();
    if (total > limits_.max_payload_bytes)
      return std::unexpected(
          storage("snapshot payloads exceed " + std::to_string(limits_.max_payload_bytes) + " bytes"));
    payloads.push_back(std::move(*text));
  }
  std::vector<std::optional<std::string>> metadata;
  metadata.reserve(snapshot.edges.size());
  for (const auto& e : snapshot.edges) {
    if (!std::isfinite(e.weight))
      return std::unexpected(storage("snapshot edge " + e.source_id.to_string() + " -> " + e.target_id.to_string() +
                                     " has a weight that is not a finite number"));
    metadata.push_back(e.metadata ? std::optional<std::string>(base::compact_json(*e.metadata)) : std::nullopt);
  }

  if (allow_dangling_edges)
    if (auto r = conn_->exec("PRAGMA foreign_keys = OFF;"); !r) return std::unexpected(storage(sql_text(r.error())));
  auto write = [&]() -> std::expected<void, std::string> {
    for (std::size_t i = 0; i < snapshot.nodes.size(); ++i) {
      const auto& n = snapshot.nodes[i];
      const std::string id = n.id.to_string();
      const auto project = trimmed(n.project_id);
      std::optional<std::string> mission_id;
      std::optional<std::string> feature_id;
      if (const auto* m = n.node_type.get_if<MissionPayload>()) mission_id = m->mission.mission_id.value;
      if (const auto* f = n.node_type.get_if<FeaturePayload>()) feature_id = f->feature.feature_id.value;
      auto st = conn_->cached(
          "INSERT OR IGNORE INTO plix_graph_nodes (id, node_type, payload, timestamp, project_id, mission_id, "
          "feature_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
      if (!st) return std::unexpected(sql_text(st.error()));
      auto& s = **st;
      (void)s.bind_text(1, id);
      (void)s.bind_text(2, n.node_type.kind_name());
      (void)s.bind_text(3, payloads[i]);
      (void)s.bind_int64(4, node_timestamp(n));
      (void)s.bind_optional_text(5, project);
      (void)s.bind_optional_text(6, mission_id);
      (void)s.bind_optional_text(7, feature_id);
      if (auto r = s.run(); !r) return std::unexpected(sql_text(r.error()));
      if (conn_->changes() == 0) continue;
      if (!base::utf8::trim(n.agent_id).empty()) {
        auto body = mission_substrate_fts_body(n);
        std::optional<std::string_view> p;
        if (project) p = *project;
        (void)sync_all_nodes_fts_insert(*conn_, id, n.agent_id, p,
                                        body ? *body : graph_node_fts_body_from_payload_json(payloads[i]),
                                        FtsNodeState::New);
      }
      if (const auto* f = n.node_type.get_if<FailurePayload>())
        (void)sync_failure_fts_insert(*conn_, id, failure_fts_body(f->failure), FtsNodeState::New);
    }
    for (std::size_t i = 0; i < snapshot.edges.size(); ++i) {
      const auto& e = snapshot.edges[i];
      auto st = conn_->cached(
          "INSERT OR IGNORE INTO plix_graph_edges (from_id, to_id, label, weight, metadata) VALUES (?1, ?2, ?3, ?4, "
          "?5)");
      if (!st) return std::unexpected(sql_text(st.error()));
      auto& s = **st;
      (void)s.bind_text(1, e.source_id.to_string());
      (void)s.bind_text(2, e.target_id.to_string());
      (void)s.bind_text(3, e.edge_type);
      (void)s.bind_double(4, e.weight);
      (void)s.bind_optional_text(5, metadata[i]);
      if (auto r = s.run(); !r) return std::unexpected(sql_text(r.error()));
    }
    return {};
  };
  auto result = detail::in_write_scope(*conn_, write);
  if (allow_dangling_edges)
    if (auto r = conn_->exec("PRAGMA foreign_keys = ON;"); !r) return std::unexpected(storage(sql_text(r.error())));
  if (!result) return std::unexpected(storage(result.error()));
  return {};
}

std::expected<void, std::string> SqliteGraphStore::import_graph(const AgentGraphSnapshot& snapshot,
                                                                bool allow_dangling_edges) {
  auto r = import_graph_checked(snapshot, allow_dangling_edges);
  if (!r) return std::unexpected(r.error().to_string());
  return {};
}

std::expected<GraphValidationReport, std::string> SqliteGraphStore::validate_graph_checked(std::string_view agent_id) {
  detail::ReadScope read(*conn_);
  GraphValidationReport rep;
  rep.agent_id = std::string(agent_id);
  std::vector<std::string> ids;
  {
    auto st = conn_->prepare("SELECT id" + std::string(kAgentNodes));
    if (!st) return std::unexpected(sql_text(st.error()));
    (void)st->bind_text(1, agent_id);
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(sql_text(row.error()));
      if (!*row) break;
      ids.emplace_back(st->column_text_view(0));
    }
  }
  rep.node_count = ids.size();
  const std::unordered_set<std::string> mine(ids.begin(), ids.end());
  std::unordered_set<std::string> touched;
  struct Edge {
    std::string from, to, label;
  };
  std::vector<Edge> kept;
  {
    auto st = conn_->prepare("SELECT from_id, to_id, label FROM plix_graph_edges");
    if (!st) return std::unexpected(sql_text(st.error()));
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(sql_text(row.error()));
      if (!*row) break;
      Edge e{std::string(st->column_text_view(0)), std::string(st->column_text_view(1)),
             std::string(st->column_text_view(2))};
      if (mine.contains(e.from) || mine.contains(e.to)) kept.push_back(std::move(e));
    }
  }
  rep.edge_count = kept.size();
  for (const auto& e : kept) {
    auto f = node_row_exists(e.from);
    if (!f) return std::unexpected(f.error());
    auto t = node_row_exists(e.to);
    if (!t) return std::unexpected(t.error());
    if (*f && *t) {
      if (mine.contains(e.from) != mine.contains(e.to)) ++rep.cross_agent_edge_count;
    } else {
      rep.dangling_edges.emplace_back(e.from, e.to);
      rep.dangling_edge_details.push_back({e.from, e.to, e.label});
    }
    if (mine.contains(e.from)) touched.insert(e.from);
    if (mine.contains(e.to)) touched.insert(e.to);
  }
  for (const auto& id : ids)
    if (!touched.contains(id)) rep.isolated_node_ids.push_back(id);
  rep.is_valid = rep.dangling_edges.empty();
  return rep;
}

std::expected<GraphValidationReport, std::string> SqliteGraphStore::validate_graph(std::string_view agent_id) {
  return validate_graph_checked(agent_id);
}

}  // namespace plix::memory
