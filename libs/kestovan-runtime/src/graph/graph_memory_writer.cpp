#include "kestovan/runtime/graph/graph_memory_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/base/time.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/graph/memory_project_scope.hpp"
#include "kestovan/types/config/data_home.hpp"
#include "plix/memory/trajectory_persist.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::graph {

namespace asio = boost::asio;
using boost::asio::awaitable;
using plix::memory::PlixMemoryNode;

std::int64_t system_unix_seconds() { return base::Timestamp::now().unix_seconds(); }

// ---- promotion thresholds ----

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void append_distinct(std::vector<std::string>& into, const std::vector<std::string>& tags) {
  for (const auto& t : tags)
    if (std::find(into.begin(), into.end(), t) == into.end()) into.push_back(t);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

float clamp01(float v) {
  if (!std::isfinite(v)) return v > 0 ? 1.0F : 0.0F;
  return std::clamp(v, 0.0F, 1.0F);
}

std::optional<std::string> trace_id_of(const std::optional<nlohmann::json>& trace) {
  if (!trace || !trace->is_object()) return std::nullopt;
  auto it = trace->find("trace_id");
  if (it == trace->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string_view> borrowed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// One write that reads first: the transaction holds SQLite's write lock from the read to the
// commit, so another connection's read-then-write waits for it instead of interleaving.
template <class Body>
auto in_immediate_transaction(base::SqliteConnection& conn, Body body) -> decltype(body()) {
  auto tx = base::SqliteTransaction::begin_immediate(conn);
  if (!tx) return std::unexpected(tx.error().message);
  auto r = body();
  if (!r) return r;
  if (auto c = tx->commit(); !c) return std::unexpected(c.error().message);
  return r;
}

}  // namespace

std::uint32_t pattern_promotion::parse_min_observations(std::optional<std::string_view> text) {
  constexpr std::uint32_t kDefault = 3;
  if (!text) return kDefault;
  std::string_view t = *text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || v == 0) return kDefault;
  return v;
}

float pattern_promotion::parse_fitness_floor(std::optional<std::string_view> text) {
  constexpr float kDefault = 0.7F;
  if (!text || text->empty()) return kDefault;
  float v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size() || std::isnan(v) || v < 0.0F || v > 1.0F) return kDefault;
  return v;
}

std::uint32_t pattern_promotion::min_observations() {
  static const std::uint32_t v = parse_min_observations(borrowed(env_text("PLIX_PATTERN_PROMOTION_MIN_OBSERVATIONS")));
  return v;
}

float pattern_promotion::fitness_floor() {
  static const float v = parse_fitness_floor(borrowed(env_text("PLIX_PATTERN_PROMOTION_FITNESS_FLOOR")));
  return v;
}

// ---- paths ----

std::expected<std::filesystem::path, std::string> db_path_in(const std::filesystem::path& home,
                                                             std::string_view agent_id) {
  const bool plain = !agent_id.empty() && agent_id != "." && agent_id != ".." &&
                     agent_id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
  if (!plain)
    return std::unexpected("invalid agent id for a graph memory path: " + base::utf8::escape_invalid(agent_id));
  return home / "agents" / std::string(agent_id) / "plix_memory.db";
}

std::expected<std::filesystem::path, std::string> db_path(std::string_view agent_id) {
  return db_path_in(types::duskwell_home_dir(), agent_id);
}

// ---- the writer ----

std::expected<std::shared_ptr<GraphMemoryWriter>, std::string> GraphMemoryWriter::open_with_notify(
    std::string_view agent_id, GraphMemoryWriteHook hook, WriterOptions options) {
  auto path = options.home ? db_path_in(*options.home, agent_id) : db_path(agent_id);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected("create dir: " + ec.message());
  auto store = plix::memory::SqliteGraphStore::open(path->string());
  if (!store) return std::unexpected("open graph memory: " + store.error());
  auto graph = std::make_shared<LockedGraph>(plix::memory::GraphMemory(std::move(*store)));
  UnixClock clock = options.clock ? std::move(options.clock) : UnixClock(&system_unix_seconds);
  return std::shared_ptr<GraphMemoryWriter>(
      new GraphMemoryWriter(std::string(agent_id), std::move(graph), std::move(hook), std::move(clock)));
}

void GraphMemoryWriter::notify(std::string_view kind, std::optional<GraphMemoryWriteProvenance> provenance) {
  if (!hook_ || !*hook_) return;
  (*hook_)(agent_id_, std::string(kind), std::move(provenance));
}

void GraphMemoryWriter::fire_write_hook(std::string kind, std::optional<nlohmann::json> payload) {
  std::optional<GraphMemoryWriteProvenance> prov;
  if (payload && payload->is_object()) {
    GraphMemoryWriteProvenance p;
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = payload->find(key);
      if (it == payload->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    if (auto it = payload->find("node_ids"); it != payload->end() && it->is_array())
      for (const auto& id : *it)
        if (id.is_string()) p.node_ids.push_back(id.get<std::string>());
    p.node_kind = text("node_kind");
    p.reason = text("reason");
    p.summary = text("summary");
    p.trace_id = text("trace_id");
    p.tool_name = text("tool_name");
    prov = std::move(p);
  }
  notify(kind, std::move(prov));
}

// ---- the rows of each write, inside the caller's transaction and lock ----

namespace {

constexpr std::int64_t kFollowsWindowSecs = 604800;

// The episode links the newest episode of the last seven days.
std::expected<void, std::string> write_episode_rows(plix::memory::SqliteGraphStore& store, const std::string& agent_id,
                                                    std::int64_t now, agent_loop::TurnEpisodeRecord& record,
                                                    PlixMemoryNode& node) {
  // A failed lookup only costs the chain link.
  std::optional<base::Uuid> previous;
  if (auto newest = store.newest_episode_id_since(now - kFollowsWindowSecs)) previous = *newest;
  node = PlixMemoryNode::new_episode(base::Uuid::v4(), now, record.tools, record.delegation_target, record.trace);
  node.agent_id = agent_id;
  memory_project_scope::apply_memory_project_id_to_node(node, borrowed(record.project_id));
  if (auto* ep = node.node_type.get_if<plix::memory::EpisodicNode>()) {
    if (previous) ep->follows_episode_id = previous->to_string();
    append_distinct(ep->tags, record.tags);
    ep->vitals_gate = std::move(record.vitals_gate);
    ep->vitals_phase = std::move(record.vitals_phase);
    ep->vitals_trust = record.vitals_trust;
  }
  // Both callers undo their whole transaction when the episode fails, so it takes no savepoint.
  if (auto w = plix::memory::persist_node_in_scope(store.connection(), node); !w) return w;
  // The edge is a convenience for walks: the episode names its predecessor either way.
  if (previous) (void)plix::memory::persist_edge(store.connection(), node.id, *previous, "follows", 1.0F, {});
  return {};
}

GraphMemoryWriteProvenance episode_notice(const std::string& agent_id, const agent_loop::TurnEpisodeRecord& record,
                                          const PlixMemoryNode& node) {
  log()->debug("PLIX graph memory: episode written agent_id={} episode_id={} tools={} delegation_to={}", agent_id,
               node.id.to_string(), join(record.tools, ","), record.delegation_target.value_or(""));
  GraphMemoryWriteProvenance prov;
  prov.node_ids = {node.id.to_string()};
  prov.node_kind = "episode";
  prov.reason = record.delegation_target ? "delegation_episode" : "turn_complete";
  prov.summary =
      record.tools.empty() ? "Episode recorded (" + node.id.to_string() + ")" : "Tools: " + join(record.tools, ", ");
  prov.trace_id = trace_id_of(record.trace);
  return prov;
}

PlixMemoryNode fact_node(const std::string& agent_id, std::string fact, const std::vector<std::string>& tags,
                         const std::optional<std::string>& project_id, const base::Uuid& source_turn_id,
                         float confidence) {
  PlixMemoryNode node = PlixMemoryNode::new_fact(std::move(fact), source_turn_id, confidence);
  node.agent_id = agent_id;
  memory_project_scope::apply_memory_project_id_to_node(node, borrowed(project_id));
  if (auto* f = node.node_type.get_if<plix::memory::SemanticNode>()) {
    f->source_episode_id = source_turn_id.to_string();
    append_distinct(f->tags, tags);
  }
  return node;
}

GraphMemoryWriteProvenance fact_notice(const std::string& agent_id, const PlixMemoryNode& node, float confidence) {
  log()->debug("PLIX graph memory: fact written agent_id={} fact_id={} confidence={}", agent_id, node.id.to_string(),
               confidence);
  const auto* f = node.node_type.get_if<plix::memory::SemanticNode>();
  GraphMemoryWriteProvenance prov;
  prov.node_ids = {node.id.to_string()};
  prov.node_kind = "semantic";
  prov.reason = "fact_extracted";
  prov.summary = "Fact: " + std::string(base::utf8::truncate(f ? f->fact : std::string(), 160));
  return prov;
}

void warn_fact_failed(const std::string& agent_id, const std::string& error) {
  log()->warn("PLIX graph memory: failed to write fact agent_id={} error={}", agent_id, error);
}

// The agent's pattern with the same tool sequence counted once more, or a new one.
struct PatternWrite {
  PlixMemoryNode node;
  bool was_eligible = false;
};

std::expected<void, std::string> write_pattern_rows(const plix::memory::GraphMemory& memory,
                                                    const std::string& agent_id, std::string pattern_name,
                                                    const std::vector<std::string>& tool_sequence,
                                                    const std::optional<std::string>& trace_id,
                                                    const std::optional<std::string>& project_id, float s,
                                                    PatternWrite& out) {
  const std::uint32_t min_obs = pattern_promotion::min_observations();
  const float floor = pattern_promotion::fitness_floor();
  std::optional<PlixMemoryNode> found;
  if (auto r = memory.find_procedural_by_tool_sequence(agent_id, tool_sequence); !r)
    log()->warn("find_procedural_by_tool_sequence failed; writing new pattern row agent_id={} error={}", agent_id,
                r.error());
  else
    found = std::move(*r);
  auto promote = [&](plix::memory::ProceduralNode& p) {
    if (p.pattern_observation_count >= min_obs && p.fitness.value_or(0.0F) >= floor) p.prompt_eligible = true;
  };
  PlixMemoryNode& node = out.node;
  plix::memory::ProceduralNode* p = found ? found->node_type.get_if<plix::memory::ProceduralNode>() : nullptr;
  if (p) {
    node = std::move(*found);
    p = node.node_type.get_if<plix::memory::ProceduralNode>();
    out.was_eligible = p->prompt_eligible;
    if (p->pattern_observation_count != std::numeric_limits<std::uint32_t>::max()) ++p->pattern_observation_count;
    p->fitness = p->fitness ? clamp01(0.7F * clamp01(*p->fitness) + 0.3F * s) : s;
    p->confidence = s;
    if (!pattern_name.empty()) p->pattern_name = std::move(pattern_name);
    promote(*p);
    if (trace_id) p->trace_id = trace_id;
    memory_project_scope::apply_memory_project_id_to_node(node, borrowed(project_id));
  } else {
    node = PlixMemoryNode::new_procedural_tools(std::move(pattern_name), tool_sequence, s);
    node.agent_id = agent_id;
    memory_project_scope::apply_memory_project_id_to_node(node, borrowed(project_id));
    auto* fresh = node.node_type.get_if<plix::memory::ProceduralNode>();
    if (trace_id) fresh->trace_id = trace_id;
    promote(*fresh);
  }
  return plix::memory::persist_node(memory.store().connection(), node);
}

PatternUpsertOutcome pattern_outcome(const std::string& agent_id, const PatternWrite& written, float s) {
  const auto& p = *written.node.node_type.get_if<plix::memory::ProceduralNode>();
  PatternUpsertOutcome out{.pattern_name = p.pattern_name,
                           .tool_sequence = p.tool_sequence,
                           .pattern_id = written.node.id,
                           .pattern_observation_count = p.pattern_observation_count,
                           .pattern_fitness = p.fitness.value_or(s),
                           .prompt_eligible = p.prompt_eligible,
                           .just_promoted = p.prompt_eligible && !written.was_eligible};
  log()->debug(
      "PLIX graph memory: procedural pattern written agent_id={} pattern_id={} pattern_name={} "
      "pattern_observation_count={} pattern_fitness={} just_promoted={}",
      agent_id, written.node.id.to_string(), out.pattern_name, out.pattern_observation_count, out.pattern_fitness,
      out.just_promoted);
  return out;
}

GraphMemoryWriteProvenance pattern_notice(const PatternUpsertOutcome& out, const std::string& sequence_text,
                                          std::optional<std::string> trace_id) {
  GraphMemoryWriteProvenance prov;
  prov.node_ids = {out.pattern_id.to_string()};
  prov.node_kind = "procedural";
  prov.reason = "pattern_persisted";
  prov.summary = "Pattern \u201c" + out.pattern_name + "\u201d: " + sequence_text;
  prov.trace_id = std::move(trace_id);
  return prov;
}

void warn_pattern_failed(const std::string& agent_id, const std::string& error) {
  log()->warn("PLIX graph memory: failed to write procedural pattern agent_id={} error={}", agent_id, error);
}

plix::memory::TrajectoryInput trajectory_input(const std::string& agent_id, agent_loop::TurnTrajectoryRecord& record) {
  plix::memory::TrajectoryInput in;
  in.agent_id = agent_id;
  in.episode_id = record.episode_id;
  in.steps = record.steps ? std::move(*record.steps) : trajectory_steps_from_tools(record.tools);
  in.outcome = record.outcome;
  in.session_id = std::move(record.session_id);
  in.project_id = std::move(record.project_id);
  in.plix_source_hash = std::move(record.plix_source_hash);
  in.duration_ms = record.duration_ms;
  if (record.frame_vars.is_object() && !record.frame_vars.empty()) in.frame_vars = std::move(record.frame_vars);
  if (record.fitness_delta && std::isfinite(*record.fitness_delta))
    in.fitness_delta = static_cast<float>(*record.fitness_delta);
  return in;
}

GraphMemoryWriteProvenance trajectory_notice(const std::string& agent_id, const base::Uuid& id,
                                             const base::Uuid& episode_id, std::size_t steps) {
  log()->debug(
      "PLIX graph memory: trajectory written (graph + plix_trajectories row) agent_id={} trajectory_id={} "
      "episode_id={}",
      agent_id, id.to_string(), episode_id.to_string());
  GraphMemoryWriteProvenance p;
  p.node_ids = {id.to_string(), episode_id.to_string()};
  p.node_kind = "trajectory";
  p.reason = "turn_trajectory";
  p.summary = fmt::format("Trajectory for episode {} ({} steps)", episode_id.to_string(), steps);
  return p;
}

void warn_trajectory_failed(const std::string& agent_id, const std::string& error) {
  log()->warn("PLIX graph memory: failed to write trajectory agent_id={} error={}", agent_id, error);
}

void warn_episode_failed(const std::string& agent_id, const std::string& error) {
  log()->warn("PLIX graph memory: failed to write episode agent_id={} error={}", agent_id, error);
}

}  // namespace

awaitable<std::optional<base::Uuid>> GraphMemoryWriter::record_turn(agent_loop::TurnEpisodeRecord record) {
  PlixMemoryNode node;
  std::expected<void, std::string> stored;
  {
    AsyncMutex::Guard held = co_await graph_->mutex.lock();
    auto& store = graph_->memory.store();
    stored = in_immediate_transaction(store.connection(),
                                      [&] { return write_episode_rows(store, agent_id_, clock_(), record, node); });
  }
  if (!stored) {
    warn_episode_failed(agent_id_, stored.error());
    co_return std::nullopt;
  }
  notify(record.delegation_target ? "delegation" : "episode", episode_notice(agent_id_, record, node));
  co_return node.id;
}

awaitable<void> GraphMemoryWriter::record_delegation(std::vector<std::string> tools, std::string_view target) {
  agent_loop::TurnEpisodeRecord record;
  record.tools = std::move(tools);
  record.delegation_target = std::string(target);
  (void)co_await record_turn(std::move(record));
}

awaitable<void> GraphMemoryWriter::record_fact_with_tags(std::string fact, std::vector<std::string> tags,
                                                         std::optional<std::string> project_id,
                                                         base::Uuid source_turn_id, float confidence) {
  PlixMemoryNode node;
  std::expected<void, std::string> stored;
  {
    AsyncMutex::Guard held = co_await graph_->mutex.lock();
    node = fact_node(agent_id_, std::move(fact), tags, project_id, source_turn_id, confidence);
    stored = plix::memory::persist_node(graph_->memory.store().connection(), node);
  }
  if (!stored) {
    warn_fact_failed(agent_id_, stored.error());
    co_return;
  }
  notify("fact", fact_notice(agent_id_, node, confidence));
}

awaitable<std::optional<PatternUpsertOutcome>> GraphMemoryWriter::record_pattern_with_outcome(
    std::string pattern_name, std::vector<std::string> tool_sequence, std::optional<std::string> trace_id,
    std::optional<std::string> project_id, float outcome_score) {
  const std::string sequence_text = join(tool_sequence, " \u2192 ");
  const float s = clamp01(outcome_score);
  PatternWrite written;
  std::expected<void, std::string> stored;
  {
    AsyncMutex::Guard held = co_await graph_->mutex.lock();
    stored = in_immediate_transaction(graph_->memory.store().connection(), [&] {
      return write_pattern_rows(graph_->memory, agent_id_, std::move(pattern_name), tool_sequence, trace_id,
                                project_id, s, written);
    });
  }
  if (!stored) {
    warn_pattern_failed(agent_id_, stored.error());
    co_return std::nullopt;
  }
  PatternUpsertOutcome out = pattern_outcome(agent_id_, written, s);
  notify("procedural", pattern_notice(out, sequence_text, std::move(trace_id)));
  co_return out;
}

awaitable<agent_loop::TurnWriteOutcome> GraphMemoryWriter::record_turn_batch(agent_loop::TurnWriteBatch batch) {
  struct Notice {
    std::string kind;
    GraphMemoryWriteProvenance provenance;
  };
  std::vector<Notice> notices;
  agent_loop::TurnWriteOutcome out;
  std::optional<std::string> failed;  // the error that undid the whole batch
  {
    AsyncMutex::Guard held = co_await graph_->mutex.lock();
    auto& store = graph_->memory.store();
    auto tx = base::SqliteTransaction::begin_immediate(store.connection());
    if (!tx) {
      failed = tx.error().message;
    } else {
      // The parts after the episode are savepoints of their own (persist_node and the
      // trajectory's write scope): a part that fails leaves the others in place, as separate
      // writes would. Their full-text rows go in after the last part, so the index takes the
      // batch as one segment rather than one per savepoint.
      plix::memory::DeferredFullText held_rows(store.connection());
      PlixMemoryNode episode;
      agent_loop::TurnEpisodeRecord& record = batch.episode;
      if (auto w = write_episode_rows(store, agent_id_, clock_(), record, episode); !w) {
        failed = w.error();
      } else {
        notices.push_back({record.delegation_target ? "delegation" : "episode", episode_notice(agent_id_, record, episode)});
        for (auto& fact : batch.facts) {
          PlixMemoryNode node =
              fact_node(agent_id_, std::move(fact.text), fact.tags, fact.project_id, episode.id, fact.confidence);
          if (auto f = plix::memory::persist_node(store.connection(), node); !f)
            warn_fact_failed(agent_id_, f.error());
          else
            notices.push_back({"fact", fact_notice(agent_id_, node, fact.confidence)});
        }
        if (batch.pattern) {
          agent_loop::TurnPatternRecord& p = *batch.pattern;
          const float s = clamp01(p.outcome_score);
          PatternWrite written;
          if (auto w2 = write_pattern_rows(graph_->memory, agent_id_, std::move(p.name), p.tool_sequence, p.trace_id,
                                           p.project_id, s, written);
              !w2) {
            warn_pattern_failed(agent_id_, w2.error());
          } else {
            out.pattern = pattern_outcome(agent_id_, written, s);
            notices.push_back({"procedural", pattern_notice(*out.pattern, join(p.tool_sequence, " \u2192 "),
                                                            std::move(p.trace_id))});
          }
        }
        if (plix::memory::trajectory_env_enabled()) {
          batch.trajectory.episode_id = episode.id;
          plix::memory::TrajectoryInput in = trajectory_input(agent_id_, batch.trajectory);
          const std::size_t steps = in.steps.size();
          if (auto t = plix::memory::persist_trajectory_for_episode(store, std::move(in)); !t)
            warn_trajectory_failed(agent_id_, t.error());
          else
            notices.push_back({"trajectory", trajectory_notice(agent_id_, t->first, episode.id, steps)});
        }
        held_rows.flush();
        if (auto c = tx->commit(); !c)
          failed = c.error().message;
        else
          out.episode = episode.id;
      }
    }
  }
  if (failed) {
    warn_episode_failed(agent_id_, *failed);
    co_return agent_loop::TurnWriteOutcome{};
  }
  for (auto& n : notices) notify(n.kind, std::move(n.provenance));
  co_return out;
}

awaitable<std::expected<base::Uuid, std::string>> GraphMemoryWriter::write_episode(
    std::vector<std::string> tools, std::optional<std::string> delegation_target,
    std::optional<nlohmann::json> trace_event) {
  AsyncMutex::Guard held = co_await graph_->mutex.lock();
  auto node = PlixMemoryNode::new_episode(base::Uuid::v4(), clock_(), std::move(tools), std::move(delegation_target),
                                          std::move(trace_event));
  node.agent_id = agent_id_;
  if (auto w = plix::memory::persist_node(graph_->memory.store().connection(), node); !w)
    co_return std::unexpected(w.error());
  co_return node.id;
}

awaitable<std::vector<PlixMemoryNode>> GraphMemoryWriter::recall_persona_nodes(std::int64_t max_age_secs) {
  AsyncMutex::Guard held = co_await graph_->mutex.lock();
  auto nodes = graph_->memory.store().query_nodes_by_type_since("persona", clock_() - max_age_secs, 500);
  if (!nodes) co_return std::vector<PlixMemoryNode>{};
  co_return std::move(*nodes);
}

awaitable<std::vector<agent_loop::PersonaTrait>> GraphMemoryWriter::recall_persona(std::int64_t max_age_secs) {
  std::vector<agent_loop::PersonaTrait> out;
  for (const auto& n : co_await recall_persona_nodes(max_age_secs))
    if (const auto* p = n.node_type.get_if<plix::memory::PersonaNode>()) out.push_back({p->trait_name, p->strength});
  co_return out;
}

// ---- the loop's opener ----

std::expected<std::shared_ptr<agent_loop::GraphMemoryWriter>, std::string> GraphMemoryWriterOpener::open_with_notify(
    std::string agent_id, GraphMemoryWriteHook hook) {
  auto w = GraphMemoryWriter::open_with_notify(agent_id, std::move(hook), options_);
  if (!w) return std::unexpected(w.error());
  return std::shared_ptr<agent_loop::GraphMemoryWriter>(std::move(*w));
}

// ---- trajectories ----

std::vector<agent_loop::TrajectoryStep> trajectory_steps_from_tools(const std::vector<std::string>& tools) {
  const std::int64_t now_ms = base::Timestamp::now().unix_millis();
  std::vector<agent_loop::TrajectoryStep> steps;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    agent_loop::TrajectoryStep step;
    step.step_id = "step_" + std::to_string(i);
    step.timestamp_ms = now_ms + static_cast<std::int64_t>(i);
    step.adapter = "builtin";
    step.operation = tools[i];
    step.success = true;
    steps.push_back(std::move(step));
  }
  return steps;
}

std::optional<nlohmann::json> trajectory_turn_frame_vars(std::optional<float> vitals_trust,
                                                         std::optional<float> semantic_score,
                                                         std::span<const std::string> selected_procedure_ids) {
  auto widened = [](float v) {
    return std::isfinite(v) ? nlohmann::json(static_cast<double>(v)) : nlohmann::json(nullptr);
  };
  nlohmann::json out = nlohmann::json::object();
  if (semantic_score) out["compression_semantic_score"] = widened(*semantic_score);
  if (!selected_procedure_ids.empty())
    out["selected_procedure_ids"] =
        std::vector<std::string>(selected_procedure_ids.begin(), selected_procedure_ids.end());
  if (vitals_trust) out["vitals_trust"] = widened(*vitals_trust);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> plix_source_hash_for_trajectory_persist(
    const std::map<std::string, nlohmann::json>& metadata) {
  for (const char* name : {"PLIX_SOURCE_HASH", "PLIX_BUNDLE_SHA256"}) {
    const char* v = std::getenv(name);
    if (!v || !base::utf8::is_valid(v)) continue;
    const std::string_view t = base::utf8::trim(v);
    if (!t.empty()) return std::string(t);
  }
  for (const char* key : {"plix_source_hash", "plix_bundle_sha256"}) {
    auto it = metadata.find(key);
    if (it == metadata.end() || !it->second.is_string()) continue;
    const std::string_view t = base::utf8::trim(it->second.get_ref<const std::string&>());
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

bool failure_learning_env_enabled() {
  const char* v = std::getenv("PLIX_FAILURE_LEARNING_ENABLED");
  if (!v || !base::utf8::is_valid(v)) return true;
  const std::string t = base::ascii_lower(base::utf8::trim(v));
  return !(t.empty() || t == "0" || t == "no" || t == "off" || t == "false");
}

awaitable<std::optional<base::Uuid>> GraphMemoryWriter::record_trajectory(agent_loop::TurnTrajectoryRecord record) {
  if (!plix::memory::trajectory_env_enabled()) co_return std::nullopt;
  plix::memory::TrajectoryInput in = trajectory_input(agent_id_, record);
  const std::size_t steps = in.steps.size();
  std::expected<std::pair<base::Uuid, base::Uuid>, std::string> stored = std::unexpected(std::string());
  {
    AsyncMutex::Guard held = co_await graph_->mutex.lock();
    stored = plix::memory::persist_trajectory_for_episode(graph_->memory.store(), std::move(in));
  }
  if (!stored) {
    warn_trajectory_failed(agent_id_, stored.error());
    co_return std::nullopt;
  }
  notify("trajectory", trajectory_notice(agent_id_, stored->first, record.episode_id, steps));
  co_return stored->first;
}

awaitable<void> GraphMemoryWriter::record_trajectory_for_episode(agent_loop::TurnTrajectoryRecord record) {
  (void)co_await record_trajectory(std::move(record));
}

// ---- work on an agent's database without a handle ----

namespace {

std::expected<std::filesystem::path, std::string> path_for(std::string_view agent_id,
                                                           const std::optional<std::filesystem::path>& home) {
  return home ? db_path_in(*home, agent_id) : db_path(agent_id);
}

}  // namespace

std::expected<nlohmann::json, std::string> GraphMemoryWriter::export_graph_json_for_agent(
    std::string_view agent_id, const std::optional<std::filesystem::path>& home) {
  auto path = path_for(agent_id, home);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec))
    return std::unexpected(
        fmt::format("PLIX graph memory DB not found at {} (expected per-agent SQLite)", path->string()));
  auto store = plix::memory::SqliteGraphStore::open(path->string());
  if (!store) return std::unexpected("open graph memory: " + store.error());
  auto snapshot = (*store)->export_graph(agent_id);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto json = plix::memory::snapshot_to_json(*snapshot);
  if (!json) return std::unexpected("export_graph json: " + json.error());
  return std::move(*json);
}

std::expected<void, std::string> GraphMemoryWriter::write_snapshot_nodes_sync_for_agent(
    std::string_view agent_id, const std::vector<PlixMemoryNode>& nodes,
    const std::optional<std::filesystem::path>& home) {
  auto path = path_for(agent_id, home);
  if (!path) return std::unexpected(path.error());
  auto store = plix::memory::SqliteGraphStore::open(path->string());
  if (!store) return std::unexpected("open graph memory: " + store.error());
  for (const auto& node : nodes)
    if (auto r = plix::memory::persist_node((*store)->connection(), node); !r) return r;
  return {};
}

std::expected<std::filesystem::path, std::string> kestovan_graph_memory_export_json_path(
    std::string_view agent_id, const std::optional<std::filesystem::path>& home) {
  auto db = path_for(agent_id, home);
  if (!db) return std::unexpected(db.error());
  std::string folder;
  if (const char* v = std::getenv("PLIX_GRAPH_MEMORY_KESTOVAN_EXPORT"); v && base::utf8::is_valid(v))
    folder = std::string(base::utf8::trim(v));
  if (!folder.empty()) return std::filesystem::path(folder) / (std::string(agent_id) + "_graph_export.json");
  return db->parent_path() / "plix_graph_memory_export.json";
}

std::expected<void, std::string> refresh_graph_memory_export_file(std::string_view agent_id,
                                                                  const std::optional<std::filesystem::path>& home) {
  auto file = kestovan_graph_memory_export_json_path(agent_id, home);
  if (!file) return std::unexpected(file.error());
  std::error_code ec;
  std::filesystem::create_directories(file->parent_path(), ec);
  if (ec) return std::unexpected("create dir: " + ec.message());
  auto json = GraphMemoryWriter::export_graph_json_for_agent(agent_id, home);
  if (!json) return std::unexpected(json.error());
  if (auto w = base::write_file_atomic(*file, json->dump(2)); !w)
    return std::unexpected("write export: " + w.error().message());
  return {};
}

void merge_persona_err(std::optional<std::string>& collected, std::string_view error) {
  if (!collected) {
    collected = std::string(error);
    return;
  }
  *collected += "; correction write: ";
  *collected += error;
}

std::string GraphMemoryWriterOpener::expected_db_path(std::string_view agent_id) const {
  auto p = options_.home ? db_path_in(*options_.home, agent_id) : db_path(agent_id);
  return p ? p->string() : p.error();
}

}  // namespace kestovan::runtime::graph
