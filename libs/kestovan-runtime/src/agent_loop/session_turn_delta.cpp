#include "kestovan/runtime/agent_loop/session_turn_delta.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/context/hooks.hpp"

namespace kestovan::runtime::agent_loop {

bool session_turn_delta_enabled() { return context::env_switch_on("KESTOVAN_SESSION_TURN_DELTA"); }

void maybe_append_session_turn_delta(std::vector<types::ContentBlock>& blocks,
                                     const std::optional<context::ContextBudget>& budget) {
  if (!session_turn_delta_enabled()) return;
  std::vector<std::string> lines;
  for (const auto& block : blocks) {
    const auto* r = block.get_if<types::ContentBlock::ToolResult>();
    if (!r) continue;
    std::string_view first(r->content);
    if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
    if (first.ends_with('\r')) first.remove_suffix(1);
    first = base::utf8::truncate(base::utf8::trim(first), kSessionDeltaLineBytes);
    lines.push_back(fmt::format("- **{}**: {}", r->tool_name, first));
  }
  if (lines.empty()) return;

  std::string text = "[Session delta \u2014 tools this round]\n";
  for (std::size_t i = 0; i < lines.size() && i < kSessionDeltaMaxLines; ++i) {
    text += lines[i];
    text += '\n';
  }
  if (lines.size() > kSessionDeltaMaxLines)
    text += fmt::format("\u2026 and {} more tool result(s)\n", lines.size() - kSessionDeltaMaxLines);

  if (budget) {
    const double c = budget->tool_chars_per_token;
    const auto w = budget->context_window_tokens;
    const auto half = static_cast<std::size_t>(std::floor(c * std::floor(static_cast<double>(w) * 0.5)));
    const auto thirty = static_cast<std::size_t>(std::floor(c * std::floor(static_cast<double>(w) * 0.3)));
    const std::size_t part = std::max<std::size_t>(thirty / 6, 2048);
    const std::size_t cap = std::min(half, part);
    if (text.size() > cap) {
      std::size_t cut = base::utf8::floor_char_boundary(text, cap > 120 ? cap - 120 : 0);
      text.resize(cut);
      text += fmt::format("\n\n[Session delta truncated \u2014 budget cap {} chars]", cap);
    }
  }
  blocks.emplace_back(types::ContentBlock::Text{std::move(text), std::nullopt});
}

}  // namespace kestovan::runtime::agent_loop
