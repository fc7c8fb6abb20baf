#include "kestovan/runtime/graph/prompt_memory_selection.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <unordered_set>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/base/utf8.hpp"
#include "plix/contracts/learner.hpp"
#include "plix/contracts/procedure.hpp"
#include "plix/memory/graph_query.hpp"
#include "plix/memory/trajectory_persist.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::graph {

using boost::asio::awaitable;
using plix::memory::EpisodicNode;
using plix::memory::PlixMemoryNode;
using plix::memory::ProceduralNode;
using plix::memory::SemanticNode;

namespace {

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0F; }

nlohmann::json score_json(float v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return out;
}

std::string join_parts(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

std::string two_decimals_or_na(const std::optional<float>& v) {
  if (!v) return "n/a";
  return fmt::format("{:.2f}", *v);
}

// What this build has not got yet, said once per process.
void log_missing_once(std::once_flag& flag, std::string_view what) {
  std::call_once(flag, [what] { log()->debug("PLIX graph memory: {} not available in this build", what); });
}
std::once_flag g_reuse_once;
std::once_flag g_failure_query_once;

// ---- RecentAttempts ----

struct ScoredAttempt {
  float score = 0;
  std::int64_t timestamp = 0;
  std::string line;
  base::Uuid id;
};

ScoredAttempt score_recent_attempt(const PlixMemoryNode& node, const EpisodicNode& ep, std::int64_t now,
                                   const std::optional<std::string>& conversation, bool provenance) {
  const std::int64_t age = std::max<std::int64_t>(saturating_sub(now, ep.timestamp), 0);
  float score = 1.0F / (static_cast<float>(age / 60) + 1.0F);
  if (ep.flagged) score -= 0.4F;
  if (conversation && *conversation == ep.conversation_id) score += 0.3F;
  std::string line =
      "ep:" + short_id(node.id) + " tools=" + join_tools(ep.tools_invoked.empty() ? ep.tool_calls : ep.tools_invoked);
  if (ep.delegation_to) line += " delegated_to=" + *ep.delegation_to;
  if (ep.vitals_gate) line += " trust_gate=" + *ep.vitals_gate;
  if (provenance) {
    if (!ep.conversation_id.empty()) line += " [conv:" + ep.conversation_id + "]";
    if (ep.follows_episode_id) line += " [follows:" + short_id_str(*ep.follows_episode_id) + "]";
  }
  return {finite_or_zero(score), ep.timestamp, std::move(line), node.id};
}

void fill_recent_attempts(PromptMemoryContext& ctx, const MemoryContextPolicy& policy,
                          const std::vector<PlixMemoryNode>& episodes, const std::set<std::string>& task_turns,
                          const std::optional<std::string>& conversation, std::int64_t now) {
  std::vector<ScoredAttempt> scored;
  for (const auto& node : episodes) {
    const auto* ep = node.node_type.get_if<EpisodicNode>();
    if (!ep || !task_turns.contains(ep->turn_id.to_string())) continue;
    scored.push_back(score_recent_attempt(node, *ep, now, conversation, policy.include_provenance));
  }
  std::stable_sort(scored.begin(), scored.end(), [](const ScoredAttempt& a, const ScoredAttempt& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.timestamp > b.timestamp;
  });
  std::vector<std::pair<std::string, base::Uuid>> pairs;
  for (const auto& s : scored) pairs.emplace_back(truncate_with_ellipsis(s.line, 180), s.id);
  const std::size_t before = ctx.recent_attempts.size();
  append_limited_line_pairs(ctx.recent_attempts, ctx.injected_refs, std::move(pairs), "RecentAttempts", "episodic",
                            policy.max_episodic_lines, policy.max_episodic_chars, ctx.truncation_hits);
  const std::size_t taken = ctx.recent_attempts.size() - before;
  for (std::size_t i = 0; i < taken; ++i)
    ctx.selection_debug.push_back(nlohmann::json{{"block", "RecentAttempts"},
                                                 {"score", score_json(scored[i].score)},
                                                 {"selected_line", scored[i].line},
                                                 {"timestamp", scored[i].timestamp}});
}

// ---- KnownFacts and KnownConflicts ----

struct ScoredFact {
  std::string line;
  float score = 0;
  PlixMemoryNode node;
};

std::vector<PlixMemoryNode> fill_known_facts(PromptMemoryContext& ctx, const MemoryContextPolicy& policy,
                                             const std::vector<std::pair<PlixMemoryNode, std::int64_t>>& facts,
                                             std::int64_t now) {
  std::vector<ScoredFact> scored;
  std::unordered_set<std::string> seen;
  for (const auto& [node, row_time] : facts) {
    const auto* f = node.node_type.get_if<SemanticNode>();
    if (!f) continue;
    if (f->confidence < policy.semantic_confidence_floor) {
      ++ctx.skipped_low_quality;
      continue;
    }
    if (!seen.insert(base::ascii_lower(base::utf8::trim(f->fact))).second) continue;
    // The row's time is when the fact was last written, so recency ages with the fact.
    const std::int64_t age = saturating_sub(now, row_time);
    const float score =
        fact_ranking_score(f->confidence, f->reference_count, f->recurrence_count, age, policy.semantic_ttl_secs);
    std::string line = f->fact;
    if (policy.include_provenance)
      line += fmt::format(" [conf={:.2f} recur={} refs={} src={}]", f->confidence, f->recurrence_count,
                          f->reference_count, short_id_str(f->source_episode_id));
    scored.push_back({std::move(line), score, node});
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const ScoredFact& a, const ScoredFact& b) { return a.score > b.score; });
  std::vector<PlixMemoryNode> selected;
  std::vector<std::string> lines;
  const std::size_t top = std::min<std::size_t>(scored.size(), policy.max_semantic_lines);
  for (std::size_t i = 0; i < top; ++i) {
    const auto& s = scored[i];
    const auto& f = *s.node.node_type.get_if<SemanticNode>();
    lines.push_back(truncate_with_ellipsis(s.line, 220));
    selected.push_back(s.node);
    ctx.selection_debug.push_back(nlohmann::json{{"block", "KnownFacts"},
                                                 {"score", score_json(s.score)},
                                                 {"fact", f.fact},
                                                 {"confidence", score_json(f.confidence)},
                                                 {"recurrence_count", f.recurrence_count},
                                                 {"reference_count", f.reference_count},
                                                 {"source_episode_id", f.source_episode_id}});
  }
  const std::size_t before = ctx.known_facts.size();
  append_limited_lines(ctx.known_facts, std::move(lines), policy.max_semantic_lines, policy.max_semantic_chars,
                       ctx.truncation_hits);
  // References only for the lines the budget admitted: the prompt accounting reads them.
  for (std::size_t i = before; i < ctx.known_facts.size(); ++i)
    ctx.injected_refs.push_back({"semantic", "KnownFacts", ctx.known_facts[i], selected[i - before].id});
  return selected;
}

void fill_known_conflicts(PromptMemoryContext& ctx, const MemoryContextPolicy& policy,
                          const std::vector<PlixMemoryNode>& selected) {
  std::vector<std::pair<std::string, base::Uuid>> pairs;
  for (const auto& node : selected) {
    const auto* f = node.node_type.get_if<SemanticNode>();
    if (!f || f->confidence < policy.contradiction_confidence_floor || f->contradiction_ids.empty()) continue;
    std::string line = fmt::format("fact '{}' has {} conflicting evidence node(s)", truncate_with_ellipsis(f->fact, 96),
                                   f->contradiction_ids.size());
    if (policy.include_provenance) {
      std::vector<std::string> ids;
      for (std::size_t i = 0; i < std::min<std::size_t>(3, f->contradiction_ids.size()); ++i)
        ids.push_back(short_id_str(f->contradiction_ids[i]));
      line += " [contradictions=" + join_parts(ids, ", ") + "]";
    }
    pairs.emplace_back(std::move(line), node.id);
    ctx.selection_debug.push_back(nlohmann::json{{"block", "KnownConflicts"},
                                                 {"fact", f->fact},
                                                 {"confidence", score_json(f->confidence)},
                                                 {"contradiction_ids", f->contradiction_ids}});
  }
  append_limited_line_pairs(ctx.known_conflicts, ctx.injected_refs, std::move(pairs), "KnownConflicts", "semantic",
                            policy.max_conflict_lines, policy.max_conflict_chars, ctx.truncation_hits);
}

// ---- the two procedure sections ----

struct ScoredLine {
  float score = 0;
  std::string line;
  std::optional<std::string> artifact_id;
  base::Uuid id;
};

std::string trace_suffix(const ProceduralNode& p) {
  if (!p.trace_id) return "";
  return " [trace:" + short_id_str(*p.trace_id) + "]";
}

std::string pattern_name_or_default(const ProceduralNode& p) {
  return p.pattern_name.empty() ? "procedure" : p.pattern_name;
}

void fill_scored_lines(std::vector<ScoredLine>& scored, std::vector<std::string>& section, PromptMemoryContext& ctx,
                       std::string_view block, std::uint64_t max_lines, std::uint64_t max_chars) {
  std::stable_sort(scored.begin(), scored.end(),
                   [](const ScoredLine& a, const ScoredLine& b) { return a.score > b.score; });
  std::vector<std::pair<std::string, base::Uuid>> pairs;
  for (const auto& s : scored) pairs.emplace_back(truncate_with_ellipsis(s.line, 180), s.id);
  const std::size_t before = section.size();
  append_limited_line_pairs(section, ctx.injected_refs, std::move(pairs), block, "procedural", max_lines, max_chars,
                            ctx.truncation_hits);
  for (std::size_t i = before; i < section.size(); ++i)
    ctx.selection_debug.push_back(nlohmann::json{{"block", std::string(block)}, {"selected_line", section[i]}});
}

void fill_pattern_candidates(PromptMemoryContext& ctx, const MemoryContextPolicy& policy,
                             const std::vector<PlixMemoryNode>& procedures, std::int64_t now) {
  std::vector<ScoredLine> scored;
  for (const auto& node : procedures) {
    const auto* p = node.node_type.get_if<ProceduralNode>();
    if (!p || p->retired || p->prompt_eligible || p->tool_sequence.empty()) continue;
    const float score = procedure_base_score(p->fitness, p->success_rate, p->last_invoked_at, now);
    std::string line = pattern_name_or_default(*p) + " -> " + join_parts(p->tool_sequence, " -> ");
    if (policy.include_provenance) {
      line +=
          fmt::format(" [candidate obs={} fitness={}]", p->pattern_observation_count, two_decimals_or_na(p->fitness));
      line += trace_suffix(*p);
    }
    scored.push_back({score, std::move(line), std::nullopt, node.id});
  }
  fill_scored_lines(scored, ctx.suggested_pattern_candidates, ctx, "SuggestedPatternCandidates",
                    policy.max_pattern_candidate_lines, policy.max_pattern_candidate_chars);
}

void fill_suggested_procedure(PromptMemoryContext& ctx, const MemoryContextPolicy& policy,
                              const std::vector<PlixMemoryNode>& procedures, std::int64_t now) {
  std::vector<ScoredLine> scored;
  for (const auto& node : procedures) {
    const auto* p = node.node_type.get_if<ProceduralNode>();
    if (!p || p->retired || !p->prompt_eligible) continue;
    const float base = procedure_base_score(p->fitness, p->success_rate, p->last_invoked_at, now);
    const std::string_view graph(reinterpret_cast<const char*>(p->compiled_graph.data()), p->compiled_graph.size());
    if (!graph.empty() && base::from_json<plix::contracts::ProcedureArtifact>(std::string(graph))) {
      // An artifact is ranked by its reuse score against the message, which the learning
      // loops compute; without them the artifact is left out rather than guessed at.
      log_missing_once(g_reuse_once, "procedure reuse scoring");
      continue;
    }
    std::string line = p->tool_sequence.empty()
                           ? p->pattern_name
                           : pattern_name_or_default(*p) + " -> " + join_parts(p->tool_sequence, " -> ");
    if (policy.include_provenance) {
      line += fmt::format(" [score={:.2f} success={:.2f} fitness={}]", base, p->success_rate,
                          two_decimals_or_na(p->fitness));
      line += trace_suffix(*p);
    }
    scored.push_back({base, std::move(line), std::nullopt, node.id});
  }
  fill_scored_lines(scored, ctx.suggested_procedure, ctx, "SuggestedProcedure", policy.max_procedural_lines,
                    policy.max_procedural_chars);
  for (const auto& s : scored) {
    if (ctx.selected_procedure_ids.size() >= policy.max_procedural_lines) break;
    if (s.artifact_id) ctx.selected_procedure_ids.push_back(*s.artifact_id);
  }
}

// ---- TrajectoryRecap ----

std::string trajectory_line(const plix::memory::TrajectoryDetailRecord& r, std::size_t max_ops) {
  std::string ops;
  if (r.steps.empty()) {
    ops = "no_steps";
  } else {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < std::min(max_ops, r.steps.size()); ++i) names.push_back(r.steps[i].operation);
    if (r.steps.size() > max_ops) names.emplace_back("\u2026");
    ops = join_parts(names, " \u2192 ");
  }
  const std::string delta = r.fitness_delta ? fmt::format("{:.3f}", *r.fitness_delta) : std::string("n/a");
  return fmt::format("traj={} ep={} outcome={} steps={} ms={} fitness\u0394={} ops: {}", short_id(r.id),
                     short_id(r.episode_id), plix::contracts::trajectory_outcome_name(r.outcome), r.steps.size(),
                     r.duration_ms, delta, ops);
}

void add_to_counters(const PromptMemoryContext& ctx) {
  MemoryContextCounters& c = memory_context_counters();
  c.injected_episodic_total.fetch_add(ctx.recent_attempts.size());
  c.injected_semantic_total.fetch_add(ctx.known_facts.size());
  c.injected_conflict_total.fetch_add(ctx.known_conflicts.size());
  c.injected_procedural_total.fetch_add(ctx.suggested_procedure.size());
  c.injected_pattern_candidate_total.fetch_add(ctx.suggested_pattern_candidates.size());
  c.injected_failure_recall_total.fetch_add(ctx.failure_recall.size());
  c.injected_trajectory_recap_total.fetch_add(ctx.trajectory_recap.size());
  c.injected_suggested_next_total.fetch_add(ctx.suggested_next.size());
  c.truncation_hits_total.fetch_add(ctx.truncation_hits);
  c.skipped_low_quality_total.fetch_add(ctx.skipped_low_quality);
  c.injected_lines_total.fetch_add(ctx.recent_attempts.size() + ctx.known_facts.size() + ctx.known_conflicts.size() +
                                   ctx.suggested_procedure.size() + ctx.suggested_pattern_candidates.size() +
                                   ctx.failure_recall.size() + ctx.trajectory_recap.size() + ctx.suggested_next.size());
  c.provenance_lines_total.fetch_add(ctx.provenance_lines);
}

}  // namespace

float fact_ranking_score(float confidence, std::uint32_t reference_count, std::uint32_t recurrence_count,
                         std::int64_t age_secs, std::int64_t ttl_secs) {
  const float recency =
      std::min(1.0F, 1.0F / (static_cast<float>(std::max<std::int64_t>(age_secs, 0)) / 3600.0F + 1.0F));
  const bool stale = age_secs > ttl_secs;
  const float score = 0.45F * finite_or_zero(confidence) +
                      0.2F * static_cast<float>(std::min<std::uint32_t>(reference_count, 20)) / 20.0F +
                      0.2F * static_cast<float>(std::min<std::uint32_t>(recurrence_count, 10)) / 10.0F +
                      0.15F * recency - (stale ? 0.25F : 0.0F);
  return finite_or_zero(score);
}

float procedure_base_score(std::optional<float> fitness, float success_rate, std::uint64_t last_invoked_at,
                           std::int64_t now) {
  const float raw = fitness ? *fitness : success_rate;
  const float quality = std::isfinite(raw) ? std::clamp(raw, 0.0F, 1.0F) : 0.0F;
  float recency = 0.02F;
  if (last_invoked_at != 0) {
    const std::int64_t invoked = last_invoked_at > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                     ? std::numeric_limits<std::int64_t>::max()
                                     : static_cast<std::int64_t>(last_invoked_at);
    const std::int64_t age = std::max<std::int64_t>(saturating_sub(now, invoked), 0);
    recency = 0.2F * std::min(1.0F, 1.0F / (static_cast<float>(age) / 3600.0F + 1.0F));
  }
  return 0.8F * quality + recency;
}

// Whether a turn id is already in the form Uuid::to_string gives (the form the writer stores),
// so that parsing and writing it again would give the same text.
bool is_canonical_uuid_text(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    const bool ok =
        (i == 8 || i == 13 || i == 18 || i == 23) ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!ok) return false;
  }
  return true;
}

std::uint64_t recap_env_number(const char* value, std::uint64_t fallback, std::uint64_t cap) {
  std::uint64_t n = fallback;
  if (value && base::utf8::is_valid(value)) {
    std::string_view t(value);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    std::uint64_t parsed = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), parsed);
    if (!t.empty() && ec == std::errc{} && end == t.data() + t.size()) n = parsed;
  }
  return std::min(n, cap);
}

awaitable<PromptMemoryContext> build_prompt_memory_context(GraphMemoryWriter& writer, const MemoryContextPolicy& policy,
                                                           std::optional<std::string_view> user_message,
                                                           std::optional<std::string_view> workspace_freshness,
                                                           bool failure_recall_allowed) {
  PromptMemoryContext ctx;
  if (!policy.allow_reads()) co_return ctx;
  const std::int64_t now = writer.now();
  const std::string agent_id = writer.agent_id();
  LockedGraph& g = *writer.graph();
  const std::int64_t since = saturating_sub(now, policy.recall_window_secs);

  // The newest episodes stay undecoded until the task's own turns are known: most of them are
  // only looked at for their turn and conversation.
  std::vector<plix::memory::EpisodeRowHead> heads;
  std::vector<std::pair<PlixMemoryNode, std::int64_t>> facts;
  std::vector<PlixMemoryNode> procedures;
  {
    AsyncMutex::Guard held = co_await g.mutex.lock();
    auto& store = g.memory.store();
    plix::memory::ReadSnapshot snapshot(store);
    if (auto r = store.query_episode_heads_since(since, 100)) heads = std::move(*r);
    if (auto r = store.query_timed_nodes_by_type_since("semantic", since, 500)) facts = std::move(*r);
    if (auto r = store.query_nodes_by_type_since("procedural", since, 500)) procedures = std::move(*r);
  }

  // The newest episode's tags and the newest conversation name the task.
  std::optional<std::string> conversation;
  std::vector<std::string> tags;
  if (!heads.empty())
    if (auto first = plix::memory::decode_stored_payload(*heads.front().payload))
      if (auto* ep = first->node_type.get_if<EpisodicNode>()) tags = std::move(ep->tags);
  for (const auto& head : heads)
    if (!head.conversation_id.empty()) {
      conversation = head.conversation_id;
      break;
    }

  std::set<std::string> task_turns;
  {
    const std::uint64_t product = policy.max_episodic_lines > std::numeric_limits<std::uint64_t>::max() / 4
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : policy.max_episodic_lines * 4;
    const std::size_t limit = static_cast<std::size_t>(std::max<std::uint64_t>(product, 8));
    AsyncMutex::Guard held = co_await g.mutex.lock();
    std::optional<std::string_view> conv;
    if (conversation) conv = *conversation;
    if (auto r = plix::memory::recall_task_scoped_episodes(g.memory.store(), agent_id, conv, tags, limit))
      for (const auto& ep : *r) task_turns.insert(ep.turn_id.to_string());
  }

  if (policy.include_episodic_hints) {
    std::vector<PlixMemoryNode> episodes;
    // Without a turn of the task no head is picked, and none need be looked at.
    if (!task_turns.empty())
      for (const auto& head : heads) {
        if (is_canonical_uuid_text(head.turn_id)) {
          if (!task_turns.contains(head.turn_id)) continue;
        } else {
          const auto turn = base::Uuid::parse(head.turn_id);
          if (!task_turns.contains(turn ? turn->to_string() : head.turn_id)) continue;
        }
        if (auto node = plix::memory::decode_stored_payload(*head.payload)) episodes.push_back(std::move(*node));
      }
    fill_recent_attempts(ctx, policy, episodes, task_turns, conversation, now);
  }
  std::vector<PlixMemoryNode> selected_facts;
  if (policy.include_semantic_facts) selected_facts = fill_known_facts(ctx, policy, facts, now);
  if (policy.include_conflicts) fill_known_conflicts(ctx, policy, selected_facts);
  if (policy.include_suggested_pattern_candidates) fill_pattern_candidates(ctx, policy, procedures, now);
  if (policy.include_procedural_hints) fill_suggested_procedure(ctx, policy, procedures, now);

  const bool stale = workspace_freshness && *workspace_freshness == "stale";
  if (failure_recall_allowed && policy.include_failure_recall && !stale && user_message &&
      !base::utf8::trim(*user_message).empty()) {
    // The failure search query comes from the learning loops; without it there is no query.
    log_missing_once(g_failure_query_once, "failure recall query");
  }

  if (memory_include_trajectory_recap_env()) {
    const std::uint64_t records = recap_env_number(std::getenv("PLIX_MEMORY_TRAJECTORY_RECAP_MAX"), 5, 20);
    const std::uint64_t ops = recap_env_number(std::getenv("PLIX_MEMORY_TRAJECTORY_RECAP_MAX_OPS"), 4, 12);
    std::vector<plix::memory::TrajectoryDetailRecord> rows;
    {
      AsyncMutex::Guard held = co_await g.mutex.lock();
      if (auto r = g.memory.store().list_trajectories_for_agent(agent_id, records, std::nullopt)) rows = std::move(*r);
    }
    const std::size_t n = std::max<std::uint64_t>(records, 1);
    for (std::size_t i = 0; i < std::min(n, rows.size()); ++i) {
      std::string line = prompt_line_text(trajectory_line(rows[i], std::max<std::uint64_t>(ops, 1)));
      ctx.selection_debug.push_back(nlohmann::json{{"block", "TrajectoryRecap"}, {"selected_line", line}});
      ctx.trajectory_recap.push_back(std::move(line));
    }
  }

  if (memory_include_suggested_next_env()) {
    if (!ctx.suggested_procedure.empty())
      ctx.suggested_next.push_back("Try the promoted tool flow: " + ctx.suggested_procedure.front());
    else if (!ctx.suggested_pattern_candidates.empty())
      ctx.suggested_next.push_back("Next: practice or promote this tool sequence: " +
                                   ctx.suggested_pattern_candidates.front());
    else if (!ctx.known_facts.empty())
      ctx.suggested_next.push_back("Anchor on a high-confidence fact: " + ctx.known_facts.front());
  }

  if (!selected_facts.empty()) {
    const std::uint64_t t = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
    AsyncMutex::Guard held = co_await g.mutex.lock();
    auto& store = g.memory.store();
    // Each fact is read again inside one write transaction, so a count raised by another
    // connection in the meantime is raised further, never overwritten.
    auto tx = base::SqliteTransaction::begin_immediate(store.connection());
    if (tx) {
      for (const auto& picked : selected_facts) {
        auto current = store.read_node(picked.id);
        if (!current || !*current) continue;
        PlixMemoryNode node = std::move(**current);
        auto* f = node.node_type.get_if<SemanticNode>();
        if (!f) continue;
        if (f->reference_count != std::numeric_limits<std::uint32_t>::max()) ++f->reference_count;
        f->last_referenced_at = t;
        (void)plix::memory::persist_node(store.connection(), node);
      }
      (void)tx->commit();
    }
  }

  ctx.provenance_lines = count_provenance_lines(ctx);
  add_to_counters(ctx);
  replace_selection_debug_snapshot(ctx.selection_debug);
  log()->debug(
      "memory prompt context assembled episodic={} semantic={} conflict={} procedural={} pattern_candidates={} "
      "failure_recall={} suggested_next={} skipped_low_quality={} truncation_hits={} provenance_lines={} "
      "selection_debug_items={}",
      ctx.recent_attempts.size(), ctx.known_facts.size(), ctx.known_conflicts.size(), ctx.suggested_procedure.size(),
      ctx.suggested_pattern_candidates.size(), ctx.failure_recall.size(), ctx.suggested_next.size(),
      ctx.skipped_low_quality, ctx.truncation_hits, ctx.provenance_lines, ctx.selection_debug.size());
  co_return ctx;
}

}  // namespace kestovan::runtime::graph
