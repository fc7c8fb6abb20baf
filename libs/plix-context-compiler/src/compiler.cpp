#include "plix/context_compiler/compiler.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_set>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/base/utf8.hpp"
#include "plix/compression/compression.hpp"

namespace plix::context_compiler {

namespace utf8 = kestovan::base::utf8;
namespace pc = plix::compression;
using kestovan::base::ascii_lower;
using pc::estimate_tokens;

namespace {

std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Calls `f` with each run of the text that makes a term (repeats included, case kept): a
// run of letters, digits, '_' and '-' of at least three bytes.
template <class F>
void for_each_term_run(std::string_view text, F&& f) {
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t start = kNone;
  const auto flush = [&](std::size_t end) {
    if (start != kNone && end - start >= 3) f(text.substr(start, end - start));
    start = kNone;
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t cp = utf8::decode(text, pos);
    if (cp == U'_' || cp == U'-' || utf8::is_alphanumeric(cp)) {
      if (start == kNone) start = at;
    } else {
      flush(at);
    }
  }
  flush(text.size());
}

float powi(float base, std::uint32_t exp) {
  float result = 1.0f;
  while (exp) {
    if (exp & 1u) result *= base;
    base *= base;
    exp >>= 1u;
  }
  return result;
}

bool is_pinned_kind(const Segment& s, std::uint32_t pinned_recent_turns) {
  switch (s.kind) {
    case SegmentKind::SystemPrompt:
    case SegmentKind::ToolDefinitions:
    case SegmentKind::UserPrompt:
      return true;
    case SegmentKind::RecentTurn:
      return s.turn_age < pinned_recent_turns;
    default:
      return false;
  }
}

pc::EfficientMode mode_for(SegmentKind kind) {
  return kind == SegmentKind::ToolResult ? pc::EfficientMode::Aggressive : pc::EfficientMode::Balanced;
}

float cosine(const Embedding& a, const Embedding& b) {
  if (a.empty() || a.size() != b.size()) return 0.0f;
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (na == 0.0f || nb == 0.0f) return 0.0f;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace

std::vector<std::string> context_terms(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for_each_term_run(text, [&](std::string_view run) {
    std::string t = ascii_lower(run);
    if (seen.insert(t).second) out.push_back(std::move(t));
  });
  return out;
}

float HeuristicScorer::score(const Segment& segment, std::string_view query, const CognitiveVitals* vitals) const {
  if (segment.kind == SegmentKind::SystemPrompt || segment.kind == SegmentKind::UserPrompt)
    return std::numeric_limits<float>::max();

  const float recency = segment.turn_age == kNoTurnAge ? 1.0f : powi(recency_decay, segment.turn_age);
  float freshness = 1.0f;
  if (segment.freshness) {
    switch (*segment.freshness) {
      case ContextFreshness::Fresh:
        freshness = 1.0f;
        break;
      case ContextFreshness::Stale:
        freshness = 0.5f;
        break;
      case ContextFreshness::Unknown:
        freshness = 0.85f;
        break;
    }
  }
  const float vitals_factor = vitals && vitals->trust < 0.5f ? 0.85f : 1.0f;
  const float base = segment.importance * recency * freshness * vitals_factor;

  const auto query_terms = context_terms(query);
  if (query_terms.empty()) return base;

  // Each query term found among the content's terms counts once; the content's terms are
  // only looked up, never gathered.
  std::unordered_set<std::string_view> wanted(query_terms.begin(), query_terms.end());
  std::size_t overlap = 0;
  std::string lowered;
  for_each_term_run(segment.content, [&](std::string_view run) {
    if (wanted.empty()) return;
    lowered.assign(run);
    for (char& c : lowered) c = kestovan::base::ascii_lower(c);
    if (wanted.erase(lowered) != 0) ++overlap;
  });
  const float term_part = term_weight * static_cast<float>(overlap) / static_cast<float>(query_terms.size());
  float tool_bonus = 0.0f;
  if (segment.kind == SegmentKind::ToolResult && segment.name &&
      ascii_lower(query).find(ascii_lower(*segment.name)) != std::string::npos)
    tool_bonus = 0.5f;
  return term_part + base + tool_bonus;
}

void ContextCompilerMetrics::record_segment(SegmentKind kind, std::uint64_t input, std::uint64_t kept, bool dropped) {
  segment_records.push_back({std::string(segment_kind_name(kind)), input, kept, dropped});
  input_tokens = sat_add(input_tokens, input);
  kept_tokens = sat_add(kept_tokens, kept);
  saved_tokens = sat_sub(input_tokens, kept_tokens);
  saved_percent =
      input_tokens == 0 ? 0.0f : static_cast<float>(saved_tokens) * 100.0f / static_cast<float>(input_tokens);
}

std::uint64_t ContextCompiler::flexible_budget() const {
  const float b = static_cast<float>(budget_tokens);
  std::uint64_t flexible = budget_tokens;
  for (float share : {system_prompt_share, tool_definitions_share, user_prompt_share})
    flexible = sat_sub(flexible, static_cast<std::uint64_t>(std::max(0.0f, b * share)));
  return flexible;
}

ComposedPrompt ContextCompiler::compose(std::string_view query, std::vector<Segment> segments,
                                        const AnchoredSummary* anchored_summary, const CognitiveVitals* vitals) const {
  const auto start = std::chrono::steady_clock::now();
  auto log = kestovan::base::logger("context-compiler");

  ComposedPrompt out;
  auto& metrics = out.metrics;
  metrics.tier =
      embedder ? "heuristic_summarization_embedding" : (summarizer ? "heuristic_summarization" : "heuristic");
  metrics.budget_tokens = budget_tokens;

  const std::size_t n = segments.size();
  std::vector<float> scores(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) scores[i] = scorer ? scorer->score(segments[i], query, vitals) : 0.0f;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });

  std::uint64_t remaining = flexible_budget();

  std::vector<bool> pinned(n);
  for (std::size_t i = 0; i < n; ++i) pinned[i] = is_pinned_kind(segments[i], pinned_recent_turns);

  if (embedder) {
    if (auto q = embedder->embed(query)) {
      // Each segment is embedded once; a failed embedding ranks with similarity 0.
      std::vector<float> similarity(n, 0.0f);
      for (std::size_t i = 0; i < n; ++i) {
        if (pinned[i]) continue;
        if (auto e = embedder->embed(segments[i].content)) similarity[i] = cosine(*e, *q);
      }
      std::vector<std::size_t> reordered;
      std::vector<std::size_t> others;
      for (std::size_t idx : order) (pinned[idx] ? reordered : others).push_back(idx);
      std::stable_sort(others.begin(), others.end(),
                       [&](std::size_t a, std::size_t b) { return similarity[a] > similarity[b]; });
      reordered.insert(reordered.end(), others.begin(), others.end());
      order = std::move(reordered);
    }
  }

  AnchoredSummary summary = anchored_summary ? *anchored_summary : AnchoredSummary::empty();

  std::vector<std::optional<Segment>> slots(n);
  for (std::size_t idx : order) {
    if (!pinned[idx]) continue;
    const std::uint64_t t = estimate_tokens(segments[idx].content);
    metrics.record_segment(segments[idx].kind, t, t, false);
    slots[idx] = std::move(segments[idx]);
  }

  std::vector<Segment> for_summarizer;
  for (std::size_t idx : order) {
    if (pinned[idx]) continue;
    Segment& seg = segments[idx];
    const std::uint64_t t0 = estimate_tokens(seg.content);
    std::string compressed = pc::compress(seg.content, mode_for(seg.kind)).text;
    if (compressed.size() / 4 < remaining) {
      const std::uint64_t kept = estimate_tokens(compressed);
      remaining = sat_sub(remaining, kept);
      metrics.record_segment(seg.kind, t0, kept, false);
      Segment s = seg;
      s.content = std::move(compressed);
      slots[idx] = std::move(s);
    } else {
      metrics.record_segment(seg.kind, t0, 0, true);
      log->debug("context_compiler: dropped (over budget) kind={} original_tok={} flexible_budget={}",
                 segment_kind_name(seg.kind), t0, remaining);
      if (seg.kind == SegmentKind::OlderTurn) for_summarizer.push_back(std::move(seg));
    }
  }

  if (summarizer && !for_summarizer.empty()) {
    metrics.summarizer_invoked = true;
    auto result = summarizer->summarize(for_summarizer, &summary);
    if (result) {
      summary = std::move(*result);
      summary.token_estimate = estimate_tokens(summary.to_prompt_text());
      if (summary.revision < std::numeric_limits<std::uint32_t>::max()) ++summary.revision;
    } else {
      log->warn("context_compiler: summarizer failed, degrading to Tier 0 for this turn error={}",
                result.error().message());
      out.summarizer_failed = true;
    }
  }

  for (auto& slot : slots)
    if (slot) out.segments.push_back(std::move(*slot));

  const bool has_body = std::any_of(summary.sections.begin(), summary.sections.end(),
                                    [](const auto& s) { return !utf8::trim(s.body).empty(); });
  if (has_body) {
    Segment recall;
    recall.content = summary.to_prompt_text();
    recall.turn_age = 0;
    recall.importance = 1.5f;
    recall.role = kRoleSystem;
    recall.kind = SegmentKind::AnchoredSummaryRecall;
    auto at = std::find_if(out.segments.begin(), out.segments.end(), [](const Segment& s) {
      return s.kind != SegmentKind::SystemPrompt && s.kind != SegmentKind::MemoryBlock;
    });
    out.segments.insert(at, std::move(recall));
  }

  const auto elapsed = std::chrono::steady_clock::now() - start;
  metrics.elapsed_ms =
      elapsed.count() > 0
          ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())
          : 0;
  out.anchored_summary = std::move(summary);
  return out;
}

}  // namespace plix::context_compiler
