#include "kestovan/runtime/audit/compose_telemetry.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "kestovan/base/sharded_map.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/context/hooks.hpp"
#include "kestovan/runtime/graph/graph_memory_writer.hpp"
#include "plix/compression/compression.hpp"
#include "plix/context_compiler/compiler.hpp"
#include "plix/context_compiler/failure_recall.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::audit::compose_telemetry {

namespace cc = plix::context_compiler;
using types::ContentBlock;
using types::Message;
using types::Role;

namespace {

base::ShardedMap<std::string, ComposeTurn>& compose_store() {
  static base::ShardedMap<std::string, ComposeTurn> map;
  return map;
}

std::uint8_t segment_role(Role role) {
  switch (role) {
    case Role::System:
      return cc::kRoleSystem;
    case Role::Assistant:
      return cc::kRoleAssistant;
    case Role::User:
      break;
  }
  return cc::kRoleUser;
}

bool blank(std::string_view text) { return base::utf8::trim(text).empty(); }

// The writer's graph store as the failure-recall block reads it; the caller holds the lock.
class LockedStoreRecall final : public cc::FailureRecallStore {
 public:
  LockedStoreRecall(plix::memory::SqliteGraphStore& store, const FailureRecallLearning& learning)
      : store_(store), learning_(learning) {}

  std::expected<std::vector<std::optional<FailureRecallHit>>, std::string> search_failures_fts_for_agent(
      std::string_view agent_id, std::string_view query, std::size_t limit) const override {
    auto nodes = store_.search_failures_fts_for_agent(agent_id, query, limit);
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    std::vector<std::optional<FailureRecallHit>> hits;
    hits.reserve(nodes->size());
    for (const auto& node : *nodes) hits.push_back(learning_.hit_from_node(node));
    return hits;
  }
  std::string format_failure_prevention_block(std::string_view title,
                                              const std::vector<FailureRecallHit>& hits) const override {
    return learning_.format_failure_prevention_block(title, hits);
  }

 private:
  plix::memory::SqliteGraphStore& store_;
  const FailureRecallLearning& learning_;
};

// One history message's segments, in block order.
void message_segments(const Message& m, cc::SegmentKind kind, float weight, std::uint32_t age,
                      std::vector<Segment>& out) {
  auto plain = [&](std::string content, std::uint8_t role) {
    Segment s;
    s.content = std::move(content);
    s.turn_age = age;
    s.importance = weight;
    s.role = role;
    s.kind = kind;
    out.push_back(std::move(s));
  };
  const std::uint8_t role = segment_role(m.role);
  if (const std::string* text = m.content.text()) {
    if (!text->empty()) plain(*text, role);
    return;
  }
  std::string collected;
  bool collecting = false;
  auto flush = [&] {
    if (collecting && !blank(collected)) plain(collected, role);
    collected.clear();
    collecting = false;
  };
  for (const ContentBlock& b : *m.content.blocks()) {
    if (const auto* t = b.get_if<ContentBlock::Text>()) {
      if (collecting) collected += "\n\n";
      collected += t->text;
      collecting = true;
      continue;
    }
    flush();
    if (b.get_if<ContentBlock::Image>()) {
      plain("[image attachment]", role);
    } else if (const auto* call = b.get_if<ContentBlock::ToolUse>()) {
      Segment s = Segment::tool_result(call->name.empty() ? "tool_use" : call->name, call->input.dump(), age);
      out.push_back(std::move(s));
    } else if (const auto* result = b.get_if<ContentBlock::ToolResult>()) {
      out.push_back(Segment::tool_result(result->tool_name.empty() ? "tool" : result->tool_name, result->content, age));
    } else if (const auto* thinking = b.get_if<ContentBlock::Thinking>()) {
      if (!blank(thinking->thinking)) plain(thinking->thinking, cc::kRoleAssistant);
    }
  }
  flush();
}

Segment system_segment(std::string content) {
  Segment s;
  s.content = std::move(content);
  s.turn_age = cc::kNoTurnAge;
  s.importance = 1.5f;
  s.role = cc::kRoleSystem;
  s.kind = cc::SegmentKind::SystemPrompt;
  return s;
}

bool plain_history(std::span<const Message> messages) {
  return std::all_of(messages.begin(), messages.end(), [](const Message& m) { return m.content.is_text(); });
}

// The composed segments mapped back onto a system prompt and plain messages (the M2 swap).
void apply_composed(std::string_view agent_id, const std::vector<Segment>& composed, std::string& system_prompt,
                    std::vector<Message>& messages) {
  std::vector<std::string_view> system_parts;
  std::vector<Message> mapped;
  for (const Segment& s : composed) {
    if (blank(s.content)) continue;
    if (s.kind == cc::SegmentKind::SystemPrompt || s.role == cc::kRoleSystem) {
      system_parts.push_back(s.content);
      continue;
    }
    mapped.push_back(s.role == cc::kRoleAssistant ? Message::assistant(s.content) : Message::user(s.content));
  }
  std::string new_system = system_parts.empty() ? system_prompt : std::string();
  for (std::size_t i = 0; i < system_parts.size(); ++i) {
    if (i > 0) new_system += "\n\n";
    new_system += system_parts[i];
  }
  if (new_system.empty() && mapped.empty()) {
    log()->debug("compose M2: empty mapping, keeping host prompt agent_id={}", agent_id);
    return;
  }
  if (mapped.empty()) {
    log()->debug("compose M2: no messages in composed output, keeping host prompt agent_id={}", agent_id);
    return;
  }
  system_prompt = std::move(new_system);
  messages = std::move(mapped);
}

}  // namespace

void record_compose_turn(std::string_view agent_id, std::uint64_t original_tokens, std::uint64_t composed_tokens,
                         std::string_view tier) {
  compose_store().insert_or_assign(std::string(agent_id),
                                   ComposeTurn{original_tokens, composed_tokens, std::string(tier)});
}

std::optional<ComposeTurn> take_compose_turn(std::string_view agent_id) {
  const std::string key(agent_id);
  std::optional<ComposeTurn> taken;
  // Read and removal under the shard's one lock: a record landing in between is never lost.
  compose_store().erase_if(key, [&](const ComposeTurn& turn) {
    taken = turn;
    return true;
  });
  return taken;
}

bool env_plix_context_compose_apply() { return context::env_switch_on("PLIX_CONTEXT_COMPOSE_APPLY"); }
bool env_plix_context_compose_summarizer() { return context::env_switch_on("PLIX_CONTEXT_COMPOSE_SUMMARIZER"); }
bool env_plix_context_compose_embed() { return context::env_switch_on("PLIX_CONTEXT_COMPOSE_EMBED"); }
bool compose_failure_recall_from_graph_enabled() { return context::env_switch_on("PLIX_COMPOSE_FAILURE_RECALL"); }
bool compose_graph_memory_as_segments_from_env() {
  return context::env_switch_on("PLIX_COMPOSE_GRAPH_MEMORY_AS_SEGMENTS");
}

boost::asio::awaitable<std::optional<Segment>> load_failure_recall_segment_for_compose(
    std::string agent_id, std::string user_message, graph::GraphMemoryWriter* writer,
    const FailureRecallLearning* learning) {
  if (!compose_failure_recall_from_graph_enabled() || writer == nullptr) co_return std::nullopt;
  if (learning == nullptr) {
    static std::once_flag note;
    std::call_once(note, [] { log()->info("Failure recall for the context compiler not available in this build"); });
    co_return std::nullopt;
  }
  std::shared_ptr<graph::LockedGraph> locked = writer->graph();
  graph::AsyncMutex::Guard held = co_await locked->mutex.lock();
  LockedStoreRecall recall(locked->memory.store(), *learning);
  co_return cc::failure_recall::memory_block_for_user_query(recall, agent_id, user_message, 8);
}

void history_core_segments(std::span<const Message> messages, std::string_view user_message,
                           std::vector<Segment>& out) {
  std::span<const Message> considered = messages;
  if (!considered.empty() && considered.back().role == Role::User) considered = considered.first(considered.size() - 1);
  const std::size_t n = considered.size();
  const std::size_t older = n > 4 ? n - 4 : 0;
  for (std::size_t j = 0; j < n; ++j) {
    const bool recent = j >= older;
    message_segments(considered[j], recent ? cc::SegmentKind::RecentTurn : cc::SegmentKind::OlderTurn,
                     recent ? 1.0f : 0.7f, static_cast<std::uint32_t>(std::min<std::size_t>(n - 1 - j, cc::kNoTurnAge)),
                     out);
  }
  std::string prompt(user_message);
  if (prompt.empty() && !messages.empty() && messages.back().role == Role::User)
    prompt = messages.back().content.text_content();
  if (prompt.empty()) return;
  Segment s;
  s.content = std::move(prompt);
  s.turn_age = 0;
  s.importance = 2.0f;
  s.role = cc::kRoleUser;
  s.kind = cc::SegmentKind::UserPrompt;
  out.push_back(std::move(s));
}

void process_compose_telemetry_for_turn(std::string_view agent_id, std::string& system_prompt,
                                        std::vector<Message>& messages, std::string_view user_message,
                                        std::optional<Segment> failure_recall,
                                        std::optional<std::vector<Segment>> graph_memory_segments,
                                        std::optional<std::string> memory_free_system_prompt) {
  const bool separate = compose_graph_memory_as_segments_from_env() && memory_free_system_prompt &&
                        graph_memory_segments && !graph_memory_segments->empty();
  // Unless the composed prompt replaces the turn's, only the figures are used, and there the
  // system prompt (pinned, kept whole, ranked first whatever it says) only adds its estimate: it
  // is counted beside the compiler rather than copied into a segment of its own.
  const bool apply = env_plix_context_compose_apply();
  std::uint64_t system_tokens = 0;
  std::vector<Segment> segments;
  if (separate) {
    if (!memory_free_system_prompt->empty()) segments.push_back(system_segment(std::move(*memory_free_system_prompt)));
    if (failure_recall) segments.push_back(std::move(*failure_recall));
    for (Segment& s : *graph_memory_segments) segments.push_back(std::move(s));
    history_core_segments(messages, user_message, segments);
  } else {
    if (!system_prompt.empty()) {
      if (apply)
        segments.push_back(system_segment(system_prompt));
      else
        system_tokens = plix::compression::estimate_tokens(system_prompt);
    }
    history_core_segments(messages, user_message, segments);
    if (failure_recall) {
      const bool after_system = !segments.empty() && segments.front().kind == cc::SegmentKind::SystemPrompt;
      segments.insert(segments.begin() + (after_system ? 1 : 0), std::move(*failure_recall));
    }
  }
  if (segments.empty() && system_tokens == 0) {
    log()->debug("compose_telemetry: no segments to score agent_id={}", agent_id);
    return;
  }

  cc::ContextCompiler compiler;
  auto scorer = std::make_shared<cc::HeuristicScorer>();
  scorer->term_weight = 0.35f;
  scorer->recency_decay = 0.9f;
  compiler.scorer = std::move(scorer);
  compiler.budget_tokens = 30000;
  compiler.pinned_recent_turns = 6;
  compiler.system_prompt_share = 0.1f;
  compiler.tool_definitions_share = 0.1f;
  compiler.user_prompt_share = 0.05f;
  if (env_plix_context_compose_summarizer()) compiler.summarizer = std::make_shared<cc::HeuristicAnchorSummarizer>();
  if (env_plix_context_compose_embed()) compiler.embedder = std::make_shared<cc::PlaceholderEmbedder>();

  cc::ComposedPrompt composed = compiler.compose(user_message, std::move(segments));
  cc::ContextCompilerMetrics& m = composed.metrics;
  if (system_tokens != 0) m.record_segment(cc::SegmentKind::SystemPrompt, system_tokens, system_tokens, false);
  if (m.input_tokens == 0) {
    log()->warn("compose_telemetry: original token estimate was zero, skipping record agent_id={}", agent_id);
    return;
  }
  log()->debug(
      "compose_telemetry: recorded whole-prompt snapshot agent_id={} original_tokens={} compressed_tokens={} "
      "tier={}",
      agent_id, m.input_tokens, m.kept_tokens, m.tier);
  record_compose_turn(agent_id, m.input_tokens, m.kept_tokens, m.tier);

  if (!plain_history(messages)) {
    log()->debug("compose M2: skipping prompt swap (non-text `MessageContent` in history) agent_id={}", agent_id);
    return;
  }
  if (!apply) return;
  apply_composed(agent_id, composed.segments, system_prompt, messages);
}

}  // namespace kestovan::runtime::audit::compose_telemetry
