#include "plix/memory/trajectory_persist.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/base/utf8.hpp"
#include "store_sql.hpp"

namespace plix::memory {

using detail::sql_text;

namespace {

// The database layer's column-type error: the JSON reader's or UUID parser's own text is dropped.
std::string column_error(int index, std::string_view name) {
  return "Invalid column type Text at index: " + std::to_string(index) + ", name: " + std::string(name);
}

std::expected<TrajectoryDetailRecord, std::string> map_trajectory_row(const base::SqliteStatement& st) {
  TrajectoryDetailRecord r;
  auto uuid_at = [&](int col, std::string_view name) -> std::expected<base::Uuid, std::string> {
    auto t = st.column_text_strict(col);
    if (!t) return std::unexpected(sql_text(t.error()));
    auto u = base::Uuid::parse(*t);
    if (!u) return std::unexpected(column_error(col, name));
    return *u;
  };
  auto text_at = [&](int col) -> std::expected<std::string, std::string> {
    auto t = st.column_text_strict(col);
    if (!t) return std::unexpected(sql_text(t.error()));
    return std::move(*t);
  };
  auto opt_text_at = [&](int col) -> std::expected<std::optional<std::string>, std::string> {
    auto t = st.column_optional_text(col);
    if (!t) return std::unexpected(sql_text(t.error()));
    return std::move(*t);
  };

  auto id = uuid_at(0, "id");
  if (!id) return std::unexpected(id.error());
  r.id = *id;
  auto episode = uuid_at(1, "episode_id");
  if (!episode) return std::unexpected(episode.error());
  r.episode_id = *episode;
  auto node_id = opt_text_at(2);
  if (!node_id) return std::unexpected(node_id.error());
  if (*node_id && !(*node_id)->empty()) {
    auto u = base::Uuid::parse(**node_id);
    if (!u) return std::unexpected(column_error(2, "graph_trajectory_node_id"));
    r.graph_trajectory_node_id = *u;
  }
  auto agent = text_at(3);
  if (!agent) return std::unexpected(agent.error());
  r.agent_id = std::move(*agent);
  auto session = text_at(4);
  if (!session) return std::unexpected(session.error());
  r.session_id = std::move(*session);
  auto project = opt_text_at(5);
  if (!project) return std::unexpected(project.error());
  r.project_id = std::move(*project);
  auto recorded = st.column_int64_strict(6);
  if (!recorded) return std::unexpected(sql_text(recorded.error()));
  r.recorded_at = *recorded;
  auto outcome_text = text_at(7);
  if (!outcome_text) return std::unexpected(outcome_text.error());
  auto outcome = base::from_json<contracts::TrajectoryOutcome>(*outcome_text);
  if (!outcome) return std::unexpected(column_error(7, "outcome_json"));
  r.outcome = *outcome;
  auto hash = opt_text_at(8);
  if (!hash) return std::unexpected(hash.error());
  r.plix_source_hash = std::move(*hash);
  auto duration = st.column_int64_strict(9);
  if (!duration) return std::unexpected(sql_text(duration.error()));
  r.duration_ms = *duration < 0 ? 0 : static_cast<std::uint64_t>(*duration);
  auto steps_text = text_at(10);
  if (!steps_text) return std::unexpected(steps_text.error());
  auto steps = base::from_json<std::vector<contracts::TrajectoryStep>>(*steps_text);
  if (!steps) return std::unexpected(column_error(10, "steps_json"));
  r.steps = std::move(*steps);
  if (st.column_type(11) == base::SqlType::Text) {
    auto text = st.column_text_view(11);
    if (!base::utf8::trim(text).empty()) {
      auto v = nlohmann::json::parse(text, nullptr, false);
      if (!v.is_discarded()) r.frame_vars = std::move(v);
    }
  }
  if (st.column_type(12) != base::SqlType::Null) r.fitness_delta = static_cast<float>(st.column_double(12));
  return r;
}

}  // namespace

nlohmann::json trajectory_record_to_json(const TrajectoryDetailRecord& r) {
  nlohmann::json j = nlohmann::json::object();
  j["agent_id"] = r.agent_id;
  j["duration_ms"] = r.duration_ms;
  j["episode_id"] = r.episode_id.to_string();
  if (r.fitness_delta) {
    const double d = static_cast<double>(*r.fitness_delta);
    j["fitness_delta"] = std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr);
  }
  if (r.frame_vars) j["frame_vars"] = *r.frame_vars;
  if (r.graph_trajectory_node_id) j["graph_trajectory_node_id"] = r.graph_trajectory_node_id->to_string();
  j["id"] = r.id.to_string();
  j["outcome"] = std::string(base::enum_to_string(r.outcome));
  if (r.plix_source_hash) j["plix_source_hash"] = *r.plix_source_hash;
  if (r.project_id) j["project_id"] = *r.project_id;
  j["recorded_at"] = r.recorded_at;
  j["session_id"] = r.session_id;
  j["steps"] = base::to_json_value(r.steps);
  return j;
}

bool trajectory_env_enabled() {
  const char* raw = std::getenv("PLIX_TRAJECTORY_ENABLED");
  if (!raw || !base::utf8::is_valid(raw)) return true;
  const auto v = base::ascii_lower(base::utf8::trim(raw));
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

std::expected<void, std::string> SqliteGraphStore::insert_trajectory_detail(const TrajectoryDetailRecord& r) {
  const std::string steps = base::to_json(r.steps);
  const std::string outcome = base::to_json(r.outcome);
  std::optional<std::string> frame;
  if (r.frame_vars) frame = base::compact_json(*r.frame_vars);
  auto st = conn_->cached(
      "INSERT OR REPLACE INTO plix_trajectories (id, episode_id, graph_trajectory_node_id, agent_id, session_id, "
      "project_id, recorded_at, outcome_json, plix_source_hash, duration_ms, steps_json, frame_vars_json, "
      "fitness_delta) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  if (!st) return std::unexpected(sql_text(st.error()));
  auto& s = **st;
  (void)s.bind_text(1, r.id.to_string());
  (void)s.bind_text(2, r.episode_id.to_string());
  if (r.graph_trajectory_node_id)
    (void)s.bind_text(3, r.graph_trajectory_node_id->to_string());
  else
    (void)s.bind_null(3);
  (void)s.bind_text(4, r.agent_id);
  (void)s.bind_text(5, r.session_id);
  (void)s.bind_optional_text(6, r.project_id);
  (void)s.bind_int64(7, r.recorded_at);
  (void)s.bind_text(8, outcome);
  (void)s.bind_optional_text(9, r.plix_source_hash);
  (void)s.bind_int64(10, static_cast<std::int64_t>(std::min<std::uint64_t>(r.duration_ms, INT64_MAX)));
  (void)s.bind_text(11, steps);
  (void)s.bind_optional_text(12, frame);
  if (r.fitness_delta && std::isfinite(*r.fitness_delta))
    (void)s.bind_double(13, static_cast<double>(*r.fitness_delta));
  else
    (void)s.bind_null(13);
  if (auto res = s.run(); !res) return std::unexpected(sql_text(res.error()));
  return {};
}

std::expected<std::vector<TrajectoryDetailRecord>, std::string> SqliteGraphStore::list_trajectories_for_agent(
    std::string_view agent_id, std::size_t limit, std::optional<std::int64_t> since) {
  constexpr std::string_view kColumns =
      "SELECT id, episode_id, graph_trajectory_node_id, agent_id, session_id, project_id, recorded_at, outcome_json, "
      "plix_source_hash, duration_ms, steps_json, frame_vars_json, fitness_delta FROM plix_trajectories ";
  const auto n = static_cast<std::int64_t>(std::clamp<std::size_t>(limit, 1, 500));
  auto st = since ? conn_->cached(std::string(kColumns) +
                                  "WHERE agent_id = ?1 AND recorded_at >= ?2 ORDER BY recorded_at DESC LIMIT ?3")
                  : conn_->cached(std::string(kColumns) + "WHERE agent_id = ?1 ORDER BY recorded_at DESC LIMIT ?2");
  if (!st) return std::unexpected(sql_text(st.error()));
  auto& s = **st;
  (void)s.bind_text(1, agent_id);
  if (since) {
    (void)s.bind_int64(2, *since);
    (void)s.bind_int64(3, n);
  } else {
    (void)s.bind_int64(2, n);
  }
  std::vector<TrajectoryDetailRecord> out;
  for (;;) {
    auto row = s.step();
    if (!row) return std::unexpected(sql_text(row.error()));
    if (!*row) break;
    auto rec = map_trajectory_row(s);
    if (!rec) return std::unexpected(rec.error());
    out.push_back(std::move(*rec));
  }
  return out;
}

std::expected<std::pair<base::Uuid, base::Uuid>, std::string> persist_trajectory_for_episode(SqliteGraphStore& store,
                                                                                             TrajectoryInput in) {
  const std::int64_t recorded_at = detail::now_unix();
  TrajectoryNode payload;
  payload.episode_id = in.episode_id;
  payload.recorded_at = recorded_at;
  payload.session_id = in.session_id;
  payload.project_id = in.project_id;
  payload.plix_source_hash = in.plix_source_hash;
  payload.outcome = in.outcome;
  payload.steps = in.steps;
  payload.duration_ms = in.duration_ms;
  payload.frame_vars = in.frame_vars;
  payload.fitness_delta = in.fitness_delta;
  auto node = PlixMemoryNode::new_trajectory(std::move(payload), in.agent_id);
  if (in.project_id) {
    auto t = base::utf8::trim(*in.project_id);
    if (!t.empty()) node.project_id = std::string(t);
  }
  TrajectoryDetailRecord rec;
  rec.id = base::Uuid::v4();
  rec.episode_id = in.episode_id;
  rec.graph_trajectory_node_id = node.id;
  rec.agent_id = std::move(in.agent_id);
  rec.session_id = std::move(in.session_id);
  rec.project_id = std::move(in.project_id);
  rec.recorded_at = recorded_at;
  rec.outcome = in.outcome;
  rec.plix_source_hash = std::move(in.plix_source_hash);
  rec.duration_ms = in.duration_ms;
  rec.steps = std::move(in.steps);
  rec.frame_vars = std::move(in.frame_vars);
  rec.fitness_delta = in.fitness_delta;
  // Node, edge and row are one write: a trajectory that cannot be tied to its episode leaves
  // no stray node behind. The scope is undone whole on any failure, so the node takes no
  // savepoint of its own.
  return detail::in_write_scope(
      store.connection(), [&]() -> std::expected<std::pair<base::Uuid, base::Uuid>, std::string> {
        if (auto r = persist_node_in_scope(store.connection(), node); !r) return std::unexpected(r.error());
        // The edge's source is the node just written in this scope, and its foreign key refuses
        // a missing episode; only then is the episode looked up, to say so.
        if (auto r = persist_edge(store.connection(), node.id, rec.episode_id, "trajectory_of", 1.0F, std::nullopt);
            !r) {
          const std::string episode_text = rec.episode_id.to_string();
          auto episode = store.node_row_exists(episode_text);
          if (!episode) return std::unexpected(episode.error());
          if (!*episode) return std::unexpected("insert_graph_edge_checked: missing target node row " + episode_text);
          return std::unexpected(r.error());
        }
        if (auto r = store.insert_trajectory_detail(rec); !r) return std::unexpected(r.error());
        return std::pair{node.id, rec.id};
      });
}

}  // namespace plix::memory
