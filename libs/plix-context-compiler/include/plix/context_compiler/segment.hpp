#pragma once
// The vocabulary of the context compiler: segments (one prompt piece each), the anchored
// summary standing for conversation dropped from the prompt, and the pluggable summarizer
// and embedder with the implementations shipped here.

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plix/context_compiler/neighbour_records.hpp"

namespace plix::context_compiler {

enum class SegmentKind : std::uint8_t {
  SystemPrompt = 0,
  OlderTurn = 1,
  RecentTurn = 2,
  ToolDefinitions = 3,
  ToolResult = 4,
  UserPrompt = 5,
  AnchoredSummaryRecall = 6,
  MemoryBlock = 7,
};

// "system_prompt", "older_turn", ...: labels segments in metrics and summaries.
std::string_view segment_kind_name(SegmentKind kind);

// Segment roles.
inline constexpr std::uint8_t kRoleSystem = 0;
inline constexpr std::uint8_t kRoleUser = 1;
inline constexpr std::uint8_t kRoleAssistant = 2;
inline constexpr std::uint8_t kRoleTool = 3;

// A segment without an age.
inline constexpr std::uint32_t kNoTurnAge = std::numeric_limits<std::uint32_t>::max();

struct Segment {
  std::string content;
  std::optional<std::string> name;  // tool name for tool results, block name for memory blocks
  std::uint32_t turn_age = 0;       // 0 = newest turn
  float importance = 1.0f;
  std::uint8_t role = kRoleUser;
  std::optional<ContextFreshness> freshness;
  SegmentKind kind = SegmentKind::UserPrompt;

  static Segment tool_result(std::string name, std::string content, std::uint32_t turn_age);
  friend bool operator==(const Segment&, const Segment&) = default;
};

struct AnchoredSummarySection {
  std::string id;
  std::string title;
  std::string body;
  friend bool operator==(const AnchoredSummarySection&, const AnchoredSummarySection&) = default;
};

struct AnchoredSummary {
  std::vector<AnchoredSummarySection> sections;
  std::uint64_t token_estimate = 0;
  std::uint32_t version = 1;
  std::uint32_t revision = 0;  // number of summarisation updates

  // Intent, Decisions, Files touched, Pending tasks, Current state; all bodies empty.
  static AnchoredSummary empty();
  // "## <title>\n<body>" per non-blank section, separated by an empty line.
  std::string to_prompt_text() const;
  friend bool operator==(const AnchoredSummary&, const AnchoredSummary&) = default;
};

struct SummarizerError {
  enum class Kind : std::uint8_t { Timeout, Transport, Parse, Other };
  Kind kind = Kind::Other;
  std::string detail;
  // "summarizer timed out", "summarizer transport: ...", "summarizer parse: ...", "summarizer: ...".
  std::string message() const;
};

// Shared between tasks; implementations must be safe to call concurrently.
class Summarizer {
 public:
  virtual ~Summarizer() = default;
  virtual std::expected<AnchoredSummary, SummarizerError> summarize(const std::vector<Segment>& segments,
                                                                    const AnchoredSummary* previous) const = 0;
};

using Embedding = std::vector<float>;

class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual std::expected<Embedding, std::string> embed(std::string_view text) const = 0;
  // Vectors in input order, or the first error.
  virtual std::expected<std::vector<Embedding>, std::string> embed_batch(const std::vector<std::string>& texts) const;
};

// Puts the dropped segments, rendered "[kind] content", into the "current_state" section.
class HeuristicAnchorSummarizer final : public Summarizer {
 public:
  std::expected<AnchoredSummary, SummarizerError> summarize(const std::vector<Segment>& segments,
                                                            const AnchoredSummary* previous) const override;
};

// A deterministic 16-component unit vector from a hash of the text; a stand-in for a real
// embedding model.
class PlaceholderEmbedder final : public Embedder {
 public:
  std::expected<Embedding, std::string> embed(std::string_view text) const override;
};

}  // namespace plix::context_compiler
