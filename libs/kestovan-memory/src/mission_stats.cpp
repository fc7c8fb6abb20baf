#include "kestovan/memory/mission_stats.hpp"

#include <limits>

#include "kestovan/base/time.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::memory {

namespace {

std::string text(const base::SqliteError& e) { return e.message; }

std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Stored integers wider than the row's field are clamped into it; only rows written by other
// means can hold them.
template <class T>
T clamp_to(std::int64_t v) {
  if (v < 0) return 0;
  if (static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

}  // namespace

std::expected<void, std::string> upsert_mission_stats(const SqlitePoolPtr& pool, const MissionStatsRow& row) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  auto st = (*conn)->cached(
      "INSERT INTO mission_stats (mission_id, agent_id, state, started_at, ended_at, "
      "input_tokens, output_tokens, cost_usd, tool_calls, eco_saved_usd, duration_sec, "
      "expected_tool_calls, effort_pct, features_shipped, assertions_passed, clean_run, "
      "outcome_pct) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
      "?16, ?17) ON CONFLICT(mission_id, agent_id) DO UPDATE SET state = excluded.state, "
      "started_at = excluded.started_at, ended_at = excluded.ended_at, "
      "input_tokens = excluded.input_tokens, output_tokens = excluded.output_tokens, "
      "cost_usd = excluded.cost_usd, tool_calls = excluded.tool_calls, "
      "eco_saved_usd = excluded.eco_saved_usd, duration_sec = excluded.duration_sec, "
      "expected_tool_calls = excluded.expected_tool_calls, effort_pct = excluded.effort_pct, "
      "features_shipped = excluded.features_shipped, "
      "assertions_passed = excluded.assertions_passed, clean_run = excluded.clean_run, "
      "outcome_pct = excluded.outcome_pct");
  if (!st) return std::unexpected(text(st.error()));
  auto& s = **st;
  auto i64 = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
  base::SqlResult<void> r = s.bind_text(1, row.mission_id);
  if (r) r = s.bind_text(2, row.agent_id);
  if (r) r = s.bind_text(3, row.state);
  if (r) r = s.bind_optional_text(4, row.started_at);
  if (r) r = s.bind_optional_text(5, row.ended_at);
  if (r) r = s.bind_int64(6, i64(row.input_tokens));
  if (r) r = s.bind_int64(7, i64(row.output_tokens));
  if (r) r = s.bind_double(8, row.cost_usd);
  if (r) r = s.bind_int64(9, i64(row.tool_calls));
  if (r) r = s.bind_double(10, row.eco_saved_usd);
  if (r) r = s.bind_int64(11, i64(row.duration_sec));
  if (r) r = row.expected_tool_calls ? s.bind_int64(12, *row.expected_tool_calls) : s.bind_null(12);
  if (r) r = row.effort_pct ? s.bind_int64(13, *row.effort_pct) : s.bind_null(13);
  if (r) r = s.bind_int64(14, row.features_shipped);
  if (r) r = s.bind_int64(15, row.assertions_passed);
  if (r) r = s.bind_int64(16, row.clean_run ? 1 : 0);
  if (r) r = s.bind_int64(17, row.outcome_pct);
  if (r) r = s.run();
  if (!r) return std::unexpected(text(r.error()));
  return {};
}

std::expected<std::optional<MissionStatsRow>, std::string> load_mission_stats(const SqlitePoolPtr& pool,
                                                                              const std::string& mission_id,
                                                                              const std::string& agent_id) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  auto st = (*conn)->cached(
      "SELECT mission_id, agent_id, state, started_at, ended_at, input_tokens, output_tokens, "
      "cost_usd, tool_calls, eco_saved_usd, duration_sec, expected_tool_calls, effort_pct, "
      "features_shipped, assertions_passed, clean_run, outcome_pct FROM mission_stats "
      "WHERE mission_id = ?1 AND agent_id = ?2");
  if (!st) return std::unexpected(text(st.error()));
  auto& s = **st;
  base::SqlResult<void> b = s.bind_text(1, mission_id);
  if (b) b = s.bind_text(2, agent_id);
  if (!b) return std::unexpected(text(b.error()));
  auto row = s.step();
  if (!row) return std::unexpected(text(row.error()));
  if (!*row) return std::optional<MissionStatsRow>{};

  MissionStatsRow out;
  std::string err;
  auto str = [&](int c, std::string& dst) {
    if (!err.empty()) return;
    auto v = s.column_text_strict(c);
    if (v)
      dst = std::move(*v);
    else
      err = text(v.error());
  };
  auto opt_str = [&](int c, std::optional<std::string>& dst) {
    if (!err.empty()) return;
    auto v = s.column_optional_text(c);
    if (v)
      dst = std::move(*v);
    else
      err = text(v.error());
  };
  auto integer = [&](int c) -> std::int64_t {
    if (!err.empty()) return 0;
    auto v = s.column_int64_strict(c);
    if (!v) {
      err = text(v.error());
      return 0;
    }
    return *v;
  };
  auto real = [&](int c) -> double {
    if (!err.empty()) return 0;
    auto v = s.column_double_strict(c);
    if (!v) {
      err = text(v.error());
      return 0;
    }
    return *v;
  };
  auto opt_int = [&](int c) -> std::optional<std::int64_t> {
    if (!err.empty()) return std::nullopt;
    auto v = s.column_optional_int64(c);
    if (!v) {
      err = text(v.error());
      return std::nullopt;
    }
    return *v;
  };
  str(0, out.mission_id);
  str(1, out.agent_id);
  str(2, out.state);
  opt_str(3, out.started_at);
  opt_str(4, out.ended_at);
  out.input_tokens = non_negative(integer(5));
  out.output_tokens = non_negative(integer(6));
  out.cost_usd = real(7);
  out.tool_calls = non_negative(integer(8));
  out.eco_saved_usd = real(9);
  out.duration_sec = non_negative(integer(10));
  if (auto v = opt_int(11)) out.expected_tool_calls = clamp_to<std::uint32_t>(*v);
  if (auto v = opt_int(12)) out.effort_pct = clamp_to<std::uint8_t>(*v);
  out.features_shipped = clamp_to<std::uint32_t>(integer(13));
  out.assertions_passed = clamp_to<std::uint32_t>(integer(14));
  out.clean_run = integer(15) != 0;
  out.outcome_pct = clamp_to<std::uint8_t>(integer(16));
  if (!err.empty()) return std::unexpected(err);
  return std::optional<MissionStatsRow>(std::move(out));
}

std::expected<MissionUsageRollup, std::string> rollup_mission_usage(const SqlitePoolPtr& pool,
                                                                    const std::string& agent_id,
                                                                    const std::string& mission_id,
                                                                    const std::string& window_start,
                                                                    const std::string& window_end) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  MissionUsageRollup out;
  {
    auto st = (*conn)->cached(
        "SELECT COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), "
        "COALESCE(SUM(cost_usd), 0.0), COALESCE(SUM(tool_calls), 0) FROM usage_events "
        "WHERE mission_id = ?1 AND timestamp >= ?2 AND timestamp <= ?3");
    if (!st) return std::unexpected(text(st.error()));
    auto& s = **st;
    base::SqlResult<void> b = s.bind_text(1, mission_id);
    if (b) b = s.bind_text(2, window_start);
    if (b) b = s.bind_text(3, window_end);
    if (!b) return std::unexpected(text(b.error()));
    auto row = s.step();
    if (!row) return std::unexpected(text(row.error()));
    if (*row) {
      auto in = s.column_int64_strict(0);
      auto outp = s.column_int64_strict(1);
      auto cost = s.column_double_strict(2);
      auto tools = s.column_int64_strict(3);
      if (!in) return std::unexpected(text(in.error()));
      if (!outp) return std::unexpected(text(outp.error()));
      if (!cost) return std::unexpected(text(cost.error()));
      if (!tools) return std::unexpected(text(tools.error()));
      out.input_tokens = non_negative(*in);
      out.output_tokens = non_negative(*outp);
      out.cost_usd = *cost;
      out.tool_calls = non_negative(*tools);
    }
  }
  // The savings are best effort: any failure of this query counts as no savings.
  if (auto st = (*conn)->cached("SELECT COALESCE(SUM(COALESCE(est_input_cost_saved_usd, 0.0)), 0.0) FROM "
                                "eco_compression_events WHERE agent_id = ?1 AND timestamp >= ?2 AND timestamp <= ?3")) {
    auto& s = **st;
    if (s.bind_text(1, agent_id) && s.bind_text(2, window_start) && s.bind_text(3, window_end)) {
      auto row = s.step();
      if (row && *row) {
        if (auto v = s.column_double_strict(0)) out.eco_saved_usd = *v;
      }
    }
  }
  return out;
}

std::expected<AgentMissionCareerStats, std::string> agent_career_stats(const SqlitePoolPtr& pool,
                                                                       const std::string& agent_id) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  auto st = (*conn)->cached(
      "SELECT state, features_shipped, input_tokens, output_tokens, cost_usd, eco_saved_usd, "
      "tool_calls, clean_run FROM mission_stats WHERE agent_id = ?1");
  if (!st) return std::unexpected(text(st.error()));
  auto& s = **st;
  if (auto b = s.bind_text(1, agent_id); !b) return std::unexpected(text(b.error()));
  AgentMissionCareerStats out;
  bool any_clean = false;
  for (;;) {
    auto row = s.step();
    if (!row) return std::unexpected(text(row.error()));
    if (!*row) break;
    auto state = s.column_text_strict(0);
    if (!state) return std::unexpected(text(state.error()));
    std::int64_t ints[4];
    const int int_cols[4] = {1, 2, 3, 6};
    for (int i = 0; i < 4; ++i) {
      auto v = s.column_int64_strict(int_cols[i]);
      if (!v) return std::unexpected(text(v.error()));
      ints[i] = *v;
    }
    auto cost = s.column_double_strict(4);
    if (!cost) return std::unexpected(text(cost.error()));
    auto eco = s.column_double_strict(5);
    if (!eco) return std::unexpected(text(eco.error()));
    auto clean = s.column_int64_strict(7);
    if (!clean) return std::unexpected(text(clean.error()));

    if (*state == "completed") ++out.missions_completed;
    if (*state == "cancelled") ++out.missions_cancelled;
    out.features_shipped = saturating_add(out.features_shipped, non_negative(ints[0]));
    out.total_input_tokens = saturating_add(out.total_input_tokens, non_negative(ints[1]));
    out.total_output_tokens = saturating_add(out.total_output_tokens, non_negative(ints[2]));
    out.total_tool_calls = saturating_add(out.total_tool_calls, non_negative(ints[3]));
    out.total_cost_usd += *cost;
    out.total_eco_saved_usd += *eco;
    if (*clean != 0) any_clean = true;
  }
  if (out.missions_completed >= 1) out.badges.emplace_back("first_mission");
  if (out.features_shipped >= 10) out.badges.emplace_back("ten_features");
  if (any_clean) out.badges.emplace_back("clean_run");
  return out;
}

std::expected<void, std::string> append_mission_event(const SqlitePoolPtr& pool, const types::AgentId& agent_id,
                                                      const std::optional<std::string>& mission_id,
                                                      const std::string& event_json) {
  const std::int64_t now = base::Timestamp::now().unix_seconds();
  std::optional<std::string> mission;
  if (mission_id) {
    auto trimmed = base::utf8::trim(*mission_id);
    if (!trimmed.empty()) mission = std::string(trimmed);
  }
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(conn.error());
  auto st = (*conn)->cached(
      "INSERT INTO mission_events (agent_id, mission_id, event_json, created_at)\n"
      "VALUES (?1, ?2, ?3, ?4)");
  if (!st) return std::unexpected(text(st.error()));
  auto& s = **st;
  base::SqlResult<void> r = s.bind_text(1, agent_id.to_string());
  if (r) r = s.bind_optional_text(2, mission);
  if (r) r = s.bind_text(3, event_json);
  if (r) r = s.bind_int64(4, now);
  if (r) r = s.run();
  if (!r) return std::unexpected(text(r.error()));
  return {};
}

}  // namespace kestovan::memory
