#include "plix/memory/graph_memory.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "kestovan/base/utf8.hpp"
#include "plix/memory/mission_query.hpp"
#include "store_sql.hpp"

namespace plix::memory {

namespace {

using contracts::ProcedureArtifact;

// Not finite counts as 0, so a broken fitness can neither rank an artifact nor be stored.
float clamp01(float f) { return std::isfinite(f) ? std::clamp(f, 0.0F, 1.0F) : 0.0F; }

std::vector<std::string> tool_call_tools(const ProcedureArtifact& a) {
  std::vector<std::string> out;
  for (const auto& s : a.steps)
    if (const auto* t = s.kind.get_if<contracts::ProcedureStepKindAlternatives::ToolCall>()) out.push_back(t->tool);
  return out;
}

ProcedureArtifact stored_form(ProcedureArtifact a) {
  if (!std::isfinite(a.fitness)) a.fitness = 0;
  return a;
}

base::Bytes artifact_bytes(const ProcedureArtifact& a) {
  const auto text = base::to_json(a);
  return base::Bytes(text.begin(), text.end());
}

std::optional<ProcedureArtifact> decode_artifact(const base::Bytes& bytes) {
  if (bytes.empty()) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto a = base::from_json<ProcedureArtifact>(text);
  if (!a) return std::nullopt;
  return std::move(*a);
}

void set_mirror_fields(ProceduralNode& p, const ProcedureArtifact& a, base::Bytes json) {
  p.compiled_graph = std::move(json);
  p.label = a.id;
  p.tool_sequence = tool_call_tools(a);
  p.trigger_conditions = {a.intent};
  const float f = clamp01(a.fitness);
  p.confidence = f;
  p.fitness = f;
  p.pattern_observation_count = a.observation_count;
  p.prompt_eligible =
      a.lifecycle == contracts::ProcedureLifecycle::Validated || a.lifecycle == contracts::ProcedureLifecycle::Promoted;
}

std::string ascii_lower_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::vector<std::string> query_tokens(std::string_view q) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < q.size()) {
    while (i < q.size() && !ascii_alnum(q[i])) ++i;
    std::size_t j = i;
    while (j < q.size() && ascii_alnum(q[j])) ++j;
    if (j - i >= 3) out.push_back(ascii_lower_copy(q.substr(i, j - i)));
    i = j;
  }
  return out;
}

float reuse_score(const ProcedureArtifact& a, const std::vector<std::string>& tokens,
                  const std::vector<std::string>& tools) {
  float text_score = 0.0F;
  if (!tokens.empty()) {
    const std::string hay =
        ascii_lower_copy(a.title) + " " + ascii_lower_copy(a.intent) + " " + ascii_lower_copy(a.summary);
    std::size_t hits = 0;
    for (const auto& t : tokens)
      if (hay.find(t) != std::string::npos) ++hits;
    text_score = 0.55F * static_cast<float>(hits) / static_cast<float>(tokens.size());
  }
  float tool_score = 0.06F;
  if (!a.required_tools.empty()) {
    std::size_t present = 0;
    for (const auto& r : a.required_tools)
      if (std::find(tools.begin(), tools.end(), r) != tools.end()) ++present;
    tool_score = 0.3F * static_cast<float>(present) / static_cast<float>(a.required_tools.size());
  }
  const float fitness_score = 0.15F * clamp01(a.fitness);
  return std::clamp(text_score + tool_score + fitness_score, 0.0F, 1.0F);
}

// ---- session goal ----

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t sat_mul(std::uint32_t a, std::uint32_t b) {
  const auto p = static_cast<std::uint64_t>(a) * b;
  return p > kU32Max ? kU32Max : static_cast<std::uint32_t>(p);
}
std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
  const auto s = static_cast<std::uint64_t>(a) + b;
  return s > kU32Max ? kU32Max : static_cast<std::uint32_t>(s);
}

std::optional<std::uint64_t> read_uint(const nlohmann::json& obj, const char* key, std::uint64_t max, bool required,
                                       bool& bad) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) bad = true;
    return std::nullopt;
  }
  if (!it->is_number_integer()) {
    bad = true;
    return std::nullopt;
  }
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > max) bad = true;
    return v;
  }
  const auto v = it->get<std::int64_t>();
  if (v < 0 || static_cast<std::uint64_t>(v) > max) bad = true;
  return static_cast<std::uint64_t>(v);
}

PlixMemoryNode session_goal_node(std::string_view agent_id, const base::Uuid& id, std::string_view text,
                                 std::optional<nlohmann::json> plugin_data) {
  SemanticNode s;
  s.fact = std::string(text);
  s.confidence = 0.85F;
  s.source_turn_id = id;
  s.topic_cluster = "session_goal";
  s.last_referenced_at = static_cast<std::uint64_t>(std::max<std::int64_t>(0, detail::now_unix()));
  s.decay_eligible = true;
  s.tags = {"session_goal"};
  PlixMemoryNode n;
  n.id = id;
  n.memory_category = MemoryCategory::Semantic;
  n.importance_score = 0.7F;
  n.agent_id = std::string(agent_id);
  n.node_type = std::move(s);
  n.plugin_data = std::move(plugin_data);
  return n;
}

// The goal text of a stored node: the fact of a semantic payload, when it is not blank.
const SemanticNode* goal_payload(const std::optional<PlixMemoryNode>& node) {
  if (!node) return nullptr;
  const auto* s = node->node_type.get_if<SemanticNode>();
  if (!s || base::utf8::trim(s->fact).empty()) return nullptr;
  return s;
}

}  // namespace

std::string_view node_kind_text(PlixNodeKind kind) {
  static constexpr std::array<std::string_view, 12> kTexts = {"episode",       "semantic",   "procedural", "persona",
                                                              "runtime_state", "trajectory", "failure",    "mission",
                                                              "feature",       "assertion",  "handoff",    "extension"};
  return kTexts[static_cast<std::size_t>(kind)];
}

std::expected<GraphMemory, std::string> GraphMemory::open(const std::string& path) {
  auto store = SqliteGraphStore::open(path);
  if (!store) return std::unexpected(store.error());
  return GraphMemory(std::move(*store));
}

std::expected<base::Uuid, std::string> GraphMemory::write_episode(std::vector<std::string> tool_calls,
                                                                  std::optional<std::string> delegation_to,
                                                                  std::optional<nlohmann::json> trace_event) const {
  auto node = PlixMemoryNode::new_episode(base::Uuid::v4(), detail::now_unix(), std::move(tool_calls),
                                          std::move(delegation_to), std::move(trace_event));
  if (auto r = persist_node(store_->connection(), node); !r) return std::unexpected(r.error());
  return node.id;
}

std::expected<std::vector<PlixMemoryNode>, std::string> GraphMemory::recall_by_type(PlixNodeKind kind,
                                                                                    std::int64_t max_age_secs) const {
  return store_->query_nodes_by_type_since(node_kind_text(kind), detail::now_unix() - max_age_secs, 500);
}

std::expected<std::optional<PlixMemoryNode>, std::string> GraphMemory::find_procedural_by_tool_sequence(
    std::string_view agent_id, const std::vector<std::string>& tools) const {
  std::vector<std::string_view> wanted;
  for (const auto& t : tools) wanted.push_back(base::utf8::trim(t));
  if (wanted.empty()) return std::optional<PlixMemoryNode>{};
  auto nodes = store_->query_nodes_by_type_since("procedural", detail::now_unix() - 157680000, 500);
  if (!nodes) return std::unexpected(nodes.error());
  for (auto& n : *nodes) {
    if (n.agent_id != agent_id) continue;
    const auto* p = n.node_type.get_if<ProceduralNode>();
    if (!p || p->tool_sequence.size() != wanted.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < wanted.size() && same; ++i) same = base::utf8::trim(p->tool_sequence[i]) == wanted[i];
    if (same) return std::optional<PlixMemoryNode>(std::move(n));
  }
  return std::optional<PlixMemoryNode>{};
}

std::expected<std::vector<ProcedureArtifact>, std::string> GraphMemory::recall_procedure_artifacts() const {
  auto nodes = store_->find_by_type("procedural");
  if (!nodes) return std::unexpected(nodes.error());
  std::vector<ProcedureArtifact> out;
  for (const auto& n : *nodes) {
    const auto* p = n.node_type.get_if<ProceduralNode>();
    if (!p || !p->prompt_eligible) continue;
    if (auto a = decode_artifact(p->compiled_graph)) out.push_back(std::move(*a));
  }
  return out;
}

std::expected<base::Uuid, std::string> GraphMemory::write_procedure_artifact_for_agent(
    std::string_view agent_id, const ProcedureArtifact& artifact) const {
  const auto a = stored_form(artifact);
  auto node = PlixMemoryNode::new_pattern(a.id, {});
  node.agent_id = std::string(agent_id);
  set_mirror_fields(*node.node_type.get_if<ProceduralNode>(), a, artifact_bytes(a));
  if (auto r = persist_node(store_->connection(), node); !r) return std::unexpected(r.error());
  return node.id;
}

std::expected<base::Uuid, std::string> GraphMemory::upsert_artifact_unlocked(std::string_view agent_id,
                                                                             const ProcedureArtifact& artifact) const {
  auto nodes = store_->find_by_type("procedural");
  if (!nodes) return std::unexpected(nodes.error());
  for (auto& n : *nodes) {
    if (n.agent_id != agent_id) continue;
    auto* p = n.node_type.get_if<ProceduralNode>();
    if (!p) continue;
    bool target = p->label == artifact.id;
    if (!target) {
      auto stored = decode_artifact(p->compiled_graph);
      target = stored && stored->id == artifact.id;
    }
    if (!target) continue;
    const auto a = stored_form(artifact);
    set_mirror_fields(*p, a, artifact_bytes(a));
    if (auto r = persist_node(store_->connection(), n); !r) return std::unexpected(r.error());
    return n.id;
  }
  return write_procedure_artifact_for_agent(agent_id, artifact);
}

std::expected<base::Uuid, std::string> GraphMemory::upsert_procedure_artifact_for_agent(
    std::string_view agent_id, const ProcedureArtifact& artifact) const {
  return detail::in_write_scope(store_->connection(), [&] { return upsert_artifact_unlocked(agent_id, artifact); });
}

std::expected<std::vector<ProcedureArtifact>, std::string> GraphMemory::ranked_artifacts(
    std::string_view agent_id, std::string_view query, const std::vector<std::string>& available_tools,
    std::size_t limit) const {
  auto nodes = store_->find_by_type("procedural");
  if (!nodes) return std::unexpected(nodes.error());
  const auto tokens = query_tokens(query);
  std::vector<std::pair<float, ProcedureArtifact>> scored;
  for (const auto& n : *nodes) {
    if (n.agent_id != agent_id) continue;
    const auto* p = n.node_type.get_if<ProceduralNode>();
    if (!p || !p->prompt_eligible) continue;
    auto a = decode_artifact(p->compiled_graph);
    if (!a || a->lifecycle == contracts::ProcedureLifecycle::Deprecated) continue;
    const float s = reuse_score(*a, tokens, available_tools);
    if (s > 0.0F) scored.emplace_back(s, std::move(*a));
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  std::vector<ProcedureArtifact> out;
  for (auto& [s, a] : scored) {
    if (out.size() >= limit) break;
    out.push_back(std::move(a));
  }
  return out;
}

std::expected<std::vector<ProcedureArtifact>, std::string> GraphMemory::search_procedure_artifacts_for_agent(
    std::string_view agent_id, std::string_view query, const std::vector<std::string>& available_tools,
    std::size_t limit) const {
  return ranked_artifacts(agent_id, query, available_tools, limit);
}

std::expected<base::Uuid, std::string> GraphMemory::record_procedure_reuse_outcome_for_agent(
    std::string_view agent_id, const ProcedureReuseOutcome& outcome) const {
  return detail::in_write_scope(store_->connection(), [&]() -> std::expected<base::Uuid, std::string> {
    auto found = ranked_artifacts(agent_id, "", {}, std::numeric_limits<std::size_t>::max());
    if (!found) return std::unexpected(found.error());
    auto it = std::find_if(found->begin(), found->end(),
                           [&](const ProcedureArtifact& a) { return a.id == outcome.procedure_id; });
    if (it == found->end()) return std::unexpected("procedure artifact not found: " + outcome.procedure_id);
    ProcedureArtifact a = std::move(*it);
    if (a.observation_count < kU32Max) ++a.observation_count;
    float delta = 0.0F;
    switch (outcome.outcome) {
      case contracts::TrajectoryOutcome::Success:
        delta = 0.04F;
        break;
      case contracts::TrajectoryOutcome::PartialSuccess:
        delta = 0.01F;
        break;
      case contracts::TrajectoryOutcome::Failure:
        delta = -0.08F;
        break;
      case contracts::TrajectoryOutcome::Aborted:
        delta = -0.12F;
        break;
    }
    a.fitness = clamp01(clamp01(a.fitness) + delta);
    if (outcome.failure_id && std::find(a.source_failure_ids.begin(), a.source_failure_ids.end(),
                                        *outcome.failure_id) == a.source_failure_ids.end())
      a.source_failure_ids.push_back(*outcome.failure_id);
    return upsert_artifact_unlocked(agent_id, a);
  });
}

// ---- session goal ----

nlohmann::json session_goal_progress_to_json(const SessionGoalProgress& p) {
  nlohmann::json j = nlohmann::json::object();
  j["tool_calls_total"] = p.tool_calls_total;
  j["assistant_turns"] = p.assistant_turns;
  j["progress_pct"] = p.progress_pct;
  j["effort_pct"] = p.effort_pct;
  j["outcome_pct"] = p.outcome_pct;
  return j;
}

SessionGoalProgress with_derived_percentages(SessionGoalProgress p) {
  const std::uint32_t e = sat_add(sat_mul(p.tool_calls_total, 6), sat_mul(p.assistant_turns, 10));
  p.effort_pct = static_cast<std::uint8_t>(std::min<std::uint32_t>(e, 95));
  p.outcome_pct = static_cast<std::uint8_t>(std::min<std::uint32_t>(sat_mul(e, 85) / 100, 92));
  p.progress_pct = std::max(p.effort_pct, p.outcome_pct);
  return p;
}

SessionGoalProgress progress_from_plugin(const std::optional<nlohmann::json>& plugin_data) {
  if (!plugin_data || !plugin_data->is_object()) return {};
  auto it = plugin_data->find("session_goal_progress_v1");
  if (it == plugin_data->end() || !it->is_object()) return {};
  bool bad = false;
  const auto& o = *it;
  SessionGoalProgress p;
  p.tool_calls_total = static_cast<std::uint32_t>(read_uint(o, "tool_calls_total", kU32Max, true, bad).value_or(0));
  p.assistant_turns = static_cast<std::uint32_t>(read_uint(o, "assistant_turns", kU32Max, true, bad).value_or(0));
  p.progress_pct = static_cast<std::uint8_t>(read_uint(o, "progress_pct", 255, false, bad).value_or(0));
  p.effort_pct = static_cast<std::uint8_t>(read_uint(o, "effort_pct", 255, false, bad).value_or(0));
  p.outcome_pct = static_cast<std::uint8_t>(read_uint(o, "outcome_pct", 255, false, bad).value_or(0));
  if (bad) return {};
  return p;
}

base::Uuid session_goal_node_id(std::string_view agent_id) {
  static const base::Uuid kNamespace = *base::Uuid::parse("3a712c9f-5518-4e2b-b60d-91447c085e19");
  // A turn asks for its agent's goal node several times, and the SHA-1 behind a v5 id costs
  // more than the rest of the lookup: the last agent's id is kept per thread, under its text.
  thread_local std::string last_agent;
  thread_local std::optional<base::Uuid> last_id;
  if (!last_id || last_agent != agent_id) {
    last_id = base::Uuid::v5(kNamespace, agent_id);
    last_agent.assign(agent_id);
  }
  return *last_id;
}

std::expected<std::optional<std::string>, std::string> GraphMemory::fetch_session_goal(
    std::string_view agent_id) const {
  auto node = store_->read_node(session_goal_node_id(agent_id));
  if (!node) return std::unexpected(node.error());
  if (const auto* s = goal_payload(*node)) return std::optional<std::string>(std::string(base::utf8::trim(s->fact)));
  return std::optional<std::string>{};
}

std::expected<base::Uuid, std::string> GraphMemory::write_session_goal_node(
    std::string_view agent_id, const base::Uuid& id, std::string_view text,
    std::optional<SessionGoalProgress> progress) const {
  std::optional<PlixMemoryNode> stored;
  if (progress)
    if (auto r = store_->read_node(id); r) stored = std::move(*r);
  return write_session_goal_node_over(agent_id, id, text, progress, stored);
}

std::expected<base::Uuid, std::string> GraphMemory::write_session_goal_node_over(
    std::string_view agent_id, const base::Uuid& id, std::string_view text,
    const std::optional<SessionGoalProgress>& progress, const std::optional<PlixMemoryNode>& stored) const {
  std::optional<nlohmann::json> plugin;
  if (progress) {
    nlohmann::json obj = nlohmann::json::object();
    if (stored && stored->plugin_data && stored->plugin_data->is_object()) obj = *stored->plugin_data;
    obj["session_goal_progress_v1"] = session_goal_progress_to_json(*progress);
    plugin = std::move(obj);
  }
  if (auto r = persist_node(store_->connection(), session_goal_node(agent_id, id, text, std::move(plugin))); !r)
    return std::unexpected(r.error());
  return id;
}

std::expected<base::Uuid, std::string> GraphMemory::upsert_session_goal(std::string_view agent_id,
                                                                        std::string_view objective) const {
  const auto id = session_goal_node_id(agent_id);
  const auto text = normalize_objective_text(objective, kSessionGoalMaxChars);
  return detail::in_write_scope(store_->connection(), [&]() -> std::expected<base::Uuid, std::string> {
    // The node read here, in the write transaction, is the one the write keeps the plugin data of.
    std::optional<PlixMemoryNode> stored;
    if (auto node = store_->read_node(id); node) stored = std::move(*node);
    SessionGoalProgress p;
    if (stored) p = progress_from_plugin(stored->plugin_data);
    return write_session_goal_node_over(agent_id, id, text, p, stored);
  });
}

// Read alone, outside a write transaction: a goal that another connection adds after the read
// is one that came after this update, which then found none, as it would have inside one.
std::expected<bool, std::string> GraphMemory::lacks_session_goal(const base::Uuid& id) const {
  if (store_->connection().in_transaction()) return false;  // the caller's transaction reads it
  auto node = store_->read_node(id);
  if (!node) return std::unexpected(node.error());
  return goal_payload(*node) == nullptr;
}

std::expected<void, std::string> GraphMemory::touch_session_goal_latch(std::string_view agent_id) const {
  const auto id = session_goal_node_id(agent_id);
  if (auto none = lacks_session_goal(id); !none)
    return std::unexpected(none.error());
  else if (*none)
    return {};
  return detail::in_write_scope(store_->connection(), [&]() -> std::expected<void, std::string> {
    auto node = store_->read_node(id);
    if (!node) return std::unexpected(node.error());
    const auto* s = goal_payload(*node);
    if (!s) return {};
    const std::optional<SessionGoalProgress> p = progress_from_plugin((**node).plugin_data);
    if (auto r = write_session_goal_node_over(agent_id, id, s->fact, p, *node); !r) return std::unexpected(r.error());
    return {};
  });
}

std::expected<std::optional<SessionGoalProgress>, std::string> GraphMemory::fetch_session_goal_progress(
    std::string_view agent_id) const {
  auto node = store_->read_node(session_goal_node_id(agent_id));
  if (!node) return std::unexpected(node.error());
  if (!goal_payload(*node)) return std::optional<SessionGoalProgress>{};
  return std::optional<SessionGoalProgress>(with_derived_percentages(progress_from_plugin((**node).plugin_data)));
}

std::expected<std::optional<SessionGoalProgress>, std::string> GraphMemory::count_session_goal(
    std::string_view agent_id, std::uint32_t tools, std::uint32_t turns, bool check_first) const {
  const auto id = session_goal_node_id(agent_id);
  if (check_first) {
    if (auto none = lacks_session_goal(id); !none)
      return std::unexpected(none.error());
    else if (*none)
      return std::optional<SessionGoalProgress>{};
  }
  return detail::in_write_scope(store_->connection(),
                                [&]() -> std::expected<std::optional<SessionGoalProgress>, std::string> {
                                  auto node = store_->read_node(id);
                                  if (!node) return std::unexpected(node.error());
                                  const auto* s = goal_payload(*node);
                                  if (!s) return std::optional<SessionGoalProgress>{};
                                  auto p = progress_from_plugin((**node).plugin_data);
                                  p.tool_calls_total = sat_add(p.tool_calls_total, tools);
                                  p.assistant_turns = sat_add(p.assistant_turns, turns);
                                  p = with_derived_percentages(p);
                                  if (auto r = write_session_goal_node_over(agent_id, id, s->fact, p, *node); !r)
                                    return std::unexpected(r.error());
                                  return std::optional<SessionGoalProgress>(p);
                                });
}

std::expected<std::optional<SessionGoalProgress>, std::string> GraphMemory::accumulate_session_goal_tools(
    std::string_view agent_id, std::uint32_t tool_calls) const {
  if (tool_calls == 0) return fetch_session_goal_progress(agent_id);
  return count_session_goal(agent_id, tool_calls, 0);
}

std::expected<std::optional<SessionGoalProgress>, std::string> GraphMemory::finalize_session_goal_assistant_turn(
    std::string_view agent_id) const {
  return count_session_goal(agent_id, 0, 1);
}

std::expected<std::optional<SessionGoalProgress>, std::string> GraphMemory::finalize_read_session_goal_assistant_turn(
    std::string_view agent_id) const {
  return count_session_goal(agent_id, 0, 1, false);
}

}  // namespace plix::memory
