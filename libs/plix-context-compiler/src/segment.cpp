#include "plix/context_compiler/segment.hpp"

#include <cmath>

#include "kestovan/base/utf8.hpp"
#include "kestovan/base/siphash.hpp"

namespace plix::context_compiler {

namespace utf8 = kestovan::base::utf8;

std::string_view segment_kind_name(SegmentKind kind) {
  switch (kind) {
    case SegmentKind::SystemPrompt:
      return "system_prompt";
    case SegmentKind::OlderTurn:
      return "older_turn";
    case SegmentKind::RecentTurn:
      return "recent_turn";
    case SegmentKind::ToolDefinitions:
      return "tool_definitions";
    case SegmentKind::ToolResult:
      return "tool_result";
    case SegmentKind::UserPrompt:
      return "user_prompt";
    case SegmentKind::AnchoredSummaryRecall:
      return "anchored_summary_recall";
    case SegmentKind::MemoryBlock:
      return "memory_block";
  }
  return "unknown";
}

Segment Segment::tool_result(std::string name, std::string content, std::uint32_t turn_age) {
  Segment s;
  s.content = std::move(content);
  s.name = std::move(name);
  s.turn_age = turn_age;
  s.importance = 0.8f;
  s.role = kRoleTool;
  s.kind = SegmentKind::ToolResult;
  return s;
}

AnchoredSummary AnchoredSummary::empty() {
  AnchoredSummary s;
  s.sections = {{"intent", "Intent", ""},
                {"decisions", "Decisions", ""},
                {"files_touched", "Files touched", ""},
                {"pending_tasks", "Pending tasks", ""},
                {"current_state", "Current state", ""}};
  return s;
}

std::string AnchoredSummary::to_prompt_text() const {
  std::string out;
  for (const auto& sec : sections) {
    const std::string_view body = utf8::trim(sec.body);
    if (body.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += "## ";
    out += sec.title;
    out += '\n';
    out += body;
  }
  return out;
}

std::string SummarizerError::message() const {
  switch (kind) {
    case Kind::Timeout:
      return "summarizer timed out";
    case Kind::Transport:
      return "summarizer transport: " + detail;
    case Kind::Parse:
      return "summarizer parse: " + detail;
    case Kind::Other:
      break;
  }
  return "summarizer: " + detail;
}

std::expected<std::vector<Embedding>, std::string> Embedder::embed_batch(const std::vector<std::string>& texts) const {
  std::vector<Embedding> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto e = embed(t);
    if (!e) return std::unexpected(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

std::expected<AnchoredSummary, SummarizerError> HeuristicAnchorSummarizer::summarize(
    const std::vector<Segment>& segments, const AnchoredSummary* previous) const {
  AnchoredSummary s = previous ? *previous : AnchoredSummary::empty();
  std::string text;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) text += "\n\n";
    text += "[";
    text += segment_kind_name(segments[i].kind);
    text += "] ";
    text += segments[i].content;
  }
  for (auto& sec : s.sections) {
    if (sec.id == "current_state") {
      sec.body = std::move(text);
      break;
    }
  }
  s.token_estimate = s.to_prompt_text().size() / 4 + 1;
  if (s.revision < std::numeric_limits<std::uint32_t>::max()) ++s.revision;
  return s;
}

std::expected<Embedding, std::string> PlaceholderEmbedder::embed(std::string_view text) const {
  // The text's bytes and a 0xFF terminator, so that prefixes hash apart.
  std::string data(text);
  data.push_back(static_cast<char>(0xff));
  const std::uint64_t h = kestovan::base::siphash13(data);
  Embedding v(16);
  double sum = 0.0;
  for (int k = 0; k < 16; ++k) {
    v[static_cast<std::size_t>(k)] = static_cast<float>((h >> (4 * k)) & 15) / 15.0f;
    sum += static_cast<double>(v[static_cast<std::size_t>(k)]) * v[static_cast<std::size_t>(k)];
  }
  if (sum > 0.0) {
    const float len = static_cast<float>(std::sqrt(sum));
    for (auto& x : v) x /= len;
  }
  return v;
}

}  // namespace plix::context_compiler
