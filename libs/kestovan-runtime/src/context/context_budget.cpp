#include "kestovan/runtime/context/context_budget.hpp"

#include <optional>
#include <vector>

#include "context/message_walk.hpp"
#include "kestovan/base/utf8.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::context {

namespace {

using types::ContentBlock;

std::size_t floor_boundary(std::string_view s, std::size_t i) { return base::utf8::floor_char_boundary(s, i); }

// Where the last line break lies among the `window` bytes before `end`, so a cut can end
// on a whole line.
std::optional<std::size_t> last_line_break(std::string_view text, std::size_t end, std::size_t window) {
  std::size_t start = floor_boundary(text, end > window ? end - window : 0);
  std::size_t nl = text.substr(start, end - start).rfind('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  return start + nl;
}

std::size_t scaled(const ContextBudget& b, double fraction) {
  auto tokens = static_cast<std::uint64_t>(static_cast<double>(b.context_window_tokens) * fraction);
  return static_cast<std::size_t>(b.tool_chars_per_token * static_cast<double>(tokens));
}

}  // namespace

std::size_t ContextBudget::single_result_budget() const { return scaled(*this, 0.3); }
std::size_t ContextBudget::guard_headroom() const { return scaled(*this, 0.75); }
std::size_t ContextBudget::guard_per_result_cap() const { return scaled(*this, 0.5); }

std::string truncate_tool_result_dynamic(std::string_view text, const ContextBudget& budget) {
  std::size_t limit = budget.single_result_budget();
  if (text.size() <= limit) return std::string(text);
  std::size_t end = floor_boundary(text, limit);
  std::size_t cut = last_line_break(text, end, 200).value_or(floor_boundary(text, end > 100 ? end - 100 : 0));
  return std::string(text.substr(0, cut)) + "\n\n[TRUNCATED: result was " + std::to_string(text.size()) +
         " chars, showing first " + std::to_string(cut) + " (budget: 30% of " +
         std::to_string(budget.context_window_tokens / 1000) + "K context window)]";
}

std::string truncate_to(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t end = max > 80 ? floor_boundary(text, max - 80) : 0;
  std::size_t cut = last_line_break(text, end, 100).value_or(end);
  return std::string(text.substr(0, cut)) + "\n\n[COMPACTED: " + std::to_string(text.size()) + " \xE2\x86\x92 " +
         std::to_string(cut) + " chars by context guard]";
}

std::size_t apply_context_guard(std::span<types::Message> messages, const ContextBudget& budget) {
  std::vector<ContentBlock::ToolResult*> results;
  std::size_t total = 0;
  for_each_block<ContentBlock::ToolResult>(messages, [&](ContentBlock::ToolResult& r) {
    results.push_back(&r);
    total += r.content.size();
  });
  std::size_t headroom = budget.guard_headroom();
  if (total <= headroom) return 0;
  log()->debug("Context guard: tool results exceed headroom, compacting oldest total_chars={} headroom={} results={}",
               total, headroom, results.size());
  std::size_t cut = 0;
  auto shrink = [&](ContentBlock::ToolResult* r, std::size_t max) {
    std::string next = truncate_to(r->content, max);
    total = total - r->content.size() + next.size();
    r->content = std::move(next);
    ++cut;
  };
  std::size_t cap = budget.guard_per_result_cap();
  for (auto* r : results)
    if (r->content.size() > cap) shrink(r, cap);
  for (auto* r : results) {
    if (total <= headroom) break;
    if (r->content.size() > 2000) shrink(r, 2000);
  }
  return cut;
}

}  // namespace kestovan::runtime::context
