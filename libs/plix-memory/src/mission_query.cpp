#include "plix/memory/mission_query.hpp"

#include <algorithm>
#include <unordered_set>

#include "kestovan/base/utf8.hpp"

namespace plix::memory {

namespace {

bool counts_for(const PlixMemoryNode& n, std::string_view agent_id) {
  return n.agent_id.empty() || n.agent_id == agent_id;
}

}  // namespace

std::string normalize_objective_text(std::string_view text, std::size_t max_chars) {
  std::string joined;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::utf8::trim(line);
    if (!line.empty()) {
      if (!joined.empty()) joined += ' ';
      joined += line;
    }
    start = end + 1;
  }
  if (base::utf8::char_count(joined) > max_chars) {
    std::string cut(base::utf8::take_chars(joined, max_chars));
    cut += "\u2026";
    return cut;
  }
  return joined;
}

nlohmann::ordered_json mission_progress_to_json(const MissionProgressSummary& p) {
  nlohmann::ordered_json j;
  j["outcome_pct"] = p.outcome_pct;
  j["features_completed"] = p.features_completed;
  j["features_total"] = p.features_total;
  j["assertions_passed"] = p.assertions_passed;
  j["assertions_total"] = p.assertions_total;
  return j;
}

nlohmann::ordered_json mission_summary_to_json(const MissionSummary& s) {
  nlohmann::ordered_json j;
  j["mission_id"] = s.mission_id;
  j["state"] = std::string(base::enum_to_string(s.state));
  j["objective_preview"] = s.objective_preview;
  j["milestone_count"] = s.milestone_count;
  if (s.progress) j["progress"] = mission_progress_to_json(*s.progress);
  return j;
}

std::expected<MissionSubgraph, std::string> mission_subgraph(GraphStore& store, std::string_view agent_id,
                                                             std::string_view mission_id) {
  auto missions = store.find_by_type("mission");
  if (!missions) return std::unexpected(missions.error());
  const PlixMemoryNode* found = nullptr;
  for (const auto& n : *missions) {
    if (!counts_for(n, agent_id)) continue;
    const auto* m = n.node_type.get_if<MissionPayload>();
    if (m && m->mission.mission_id.value == mission_id) {
      found = &n;
      break;
    }
  }
  if (!found) return std::unexpected("mission not found: " + std::string(mission_id));
  MissionSubgraph g;
  g.mission = found->node_type.get_if<MissionPayload>()->mission;
  g.mission_node_id = found->id;
  auto feature_side = store.walk_edges(found->id, "HAS_FEATURE");
  if (!feature_side) return std::unexpected(feature_side.error());
  auto assertion_side = store.walk_edges(found->id, "HAS_ASSERTION");
  if (!assertion_side) return std::unexpected(assertion_side.error());
  for (const auto& n : *feature_side)
    if (const auto* f = n.node_type.get_if<FeaturePayload>()) g.features.push_back(f->feature);
  for (const auto& n : *assertion_side)
    if (const auto* a = n.node_type.get_if<AssertionPayload>()) g.assertions.push_back(a->assertion);
  std::unordered_set<base::Uuid> seen;
  for (const auto& n : *feature_side) {
    auto handoffs = store.walk_edges(n.id, "HANDED_OFF_BY");
    if (!handoffs) return std::unexpected(handoffs.error());
    for (const auto& h : *handoffs) {
      if (!seen.insert(h.id).second) continue;
      if (const auto* p = h.node_type.get_if<HandoffPayload>()) g.handoffs.push_back(p->handoff);
    }
  }
  return g;
}

std::expected<std::vector<MissionSummary>, std::string> find_active_missions(GraphStore& store,
                                                                             std::string_view agent_id) {
  auto missions = store.find_by_type("mission");
  if (!missions) return std::unexpected(missions.error());
  std::vector<MissionSummary> out;
  for (const auto& n : *missions) {
    if (!counts_for(n, agent_id)) continue;
    const auto* m = n.node_type.get_if<MissionPayload>();
    if (!m || !contracts::mission_state_is_active(m->mission.state)) continue;
    MissionSummary s;
    s.mission_id = m->mission.mission_id.value;
    s.state = m->mission.state;
    s.objective_preview = normalize_objective_text(m->mission.objective_md, kObjectivePreviewChars);
    s.milestone_count = m->mission.milestone_ids.size();
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const MissionSummary& a, const MissionSummary& b) { return a.mission_id < b.mission_id; });
  return out;
}

std::expected<std::uint64_t, std::string> count_progress_events_since(GraphStore& store, std::string_view agent_id,
                                                                      std::string_view mission_id, std::int64_t since) {
  auto g = mission_subgraph(store, agent_id, mission_id);
  if (!g) return std::unexpected(g.error());
  if (g->features.empty()) return 0;
  std::unordered_set<std::string> ids;
  for (const auto& f : g->features) ids.insert(f.feature_id.value);
  auto episodes = store.query_episodes_since(since, 10000);
  if (!episodes) return std::unexpected(episodes.error());
  std::uint64_t total = 0;
  for (const auto& e : *episodes) {
    auto linked = store.walk_edges(e.id, "PROGRESS_FOR");
    if (!linked) return std::unexpected(linked.error());
    for (const auto& n : *linked)
      if (const auto* f = n.node_type.get_if<FeaturePayload>(); f && ids.contains(f->feature.feature_id.value)) ++total;
  }
  return total;
}

}  // namespace plix::memory
