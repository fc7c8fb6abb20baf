#pragma once
// The context compiler: scores prompt segments for relevance to the user's query, keeps the
// pinned ones verbatim, compresses the others and keeps them by relevance while the flexible
// budget lasts, folds dropped older turns into the anchored summary, and accounts for it all.
// Token sizes are the estimate `bytes / 4 + 1`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plix/context_compiler/segment.hpp"

namespace plix::context_compiler {

class RelevanceScorer {
 public:
  virtual ~RelevanceScorer() = default;
  // Higher is more relevant.
  virtual float score(const Segment& segment, std::string_view query, const CognitiveVitals* vitals) const = 0;
};

// Importance x recency x freshness x vitals, plus the share of query terms found in the
// content and a bonus for a tool result whose tool the query names.
class HeuristicScorer final : public RelevanceScorer {
 public:
  float term_weight = 0.35f;
  float recency_decay = 0.9f;
  float score(const Segment& segment, std::string_view query, const CognitiveVitals* vitals) const override;
};

struct SegmentRecord {
  std::string kind;
  std::uint64_t input_tokens = 0;
  std::uint64_t kept_tokens = 0;
  bool dropped = false;
  friend bool operator==(const SegmentRecord&, const SegmentRecord&) = default;
};

struct ContextCompilerMetrics {
  std::string tier;
  std::vector<SegmentRecord> segment_records;
  std::uint64_t budget_tokens = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t kept_tokens = 0;
  std::uint64_t saved_tokens = 0;
  std::uint64_t elapsed_ms = 0;
  float saved_percent = 0.0f;
  bool summarizer_invoked = false;

  void record_segment(SegmentKind kind, std::uint64_t input, std::uint64_t kept, bool dropped);
};

struct ComposedPrompt {
  std::vector<Segment> segments;
  AnchoredSummary anchored_summary;
  ContextCompilerMetrics metrics;
  bool summarizer_failed = false;
};

// The terms of a text: runs of letters, digits, "_" and "-", ASCII-lower-cased, 3+ bytes.
std::vector<std::string> context_terms(std::string_view text);

struct ContextCompiler {
  std::shared_ptr<const Summarizer> summarizer;
  std::shared_ptr<const Embedder> embedder;
  std::shared_ptr<const RelevanceScorer> scorer = std::make_shared<HeuristicScorer>();
  std::uint64_t budget_tokens = 30000;
  std::uint32_t pinned_recent_turns = 6;
  float system_prompt_share = 0.1f;
  float tool_definitions_share = 0.1f;
  float user_prompt_share = 0.05f;

  // The budget left for segments that are not pinned.
  std::uint64_t flexible_budget() const;

  // Never fails: a failing summarizer costs only the summary update, a failing embedder only
  // the re-ranking.
  ComposedPrompt compose(std::string_view query, std::vector<Segment> segments,
                         const AnchoredSummary* anchored_summary = nullptr,
                         const CognitiveVitals* vitals = nullptr) const;
};

}  // namespace plix::context_compiler
