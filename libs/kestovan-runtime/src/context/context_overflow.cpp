#include "kestovan/runtime/context/context_overflow.hpp"

#include "context/message_walk.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/context/compactor.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::context {

namespace {

using types::ContentBlock;
using types::Message;
using types::Role;

bool has_block(const Message& m, Role role, bool want_result) {
  if (m.role != role) return false;
  const auto* blocks = m.content.blocks();
  if (!blocks) return false;
  for (const auto& b : *blocks) {
    if (want_result && b.get_if<ContentBlock::ToolResult>()) return true;
    if (!want_result && b.get_if<ContentBlock::ToolUse>()) return true;
  }
  return false;
}

std::uint64_t threshold(std::uint64_t window, std::uint32_t bps) {
  // window * bps / 10000 without overflowing the product.
  return (window / 10000) * bps + (window % 10000) * bps / 10000;
}

}  // namespace

std::size_t safe_drain_boundary(std::span<const Message> messages, std::size_t b) {
  if (b == 0 || b >= messages.size()) return b;
  if (has_block(messages[b], Role::User, true) && has_block(messages[b - 1], Role::Assistant, false)) {
    log()->debug("Adjusted drain boundary back to keep ToolUse/ToolResult pair new_boundary={}", b - 1);
    return b - 1;
  }
  return b;
}

RecoveryStage recover_from_overflow(std::vector<Message>& messages, const std::optional<std::string>& system_prompt,
                                    const std::vector<types::ToolDefinition>* tools,
                                    std::uint64_t context_window_tokens, std::uint32_t soft_bps,
                                    std::uint32_t hard_bps) {
  const std::uint64_t fixed = (system_prompt ? system_prompt->size() : 0) + (tools ? tool_definition_chars(*tools) : 0);
  return recover_from_overflow(messages, fixed, context_window_tokens, soft_bps, hard_bps);
}

RecoveryStage recover_from_overflow(std::vector<Message>& messages, std::uint64_t fixed_chars,
                                    std::uint64_t context_window_tokens, std::uint32_t soft_bps,
                                    std::uint32_t hard_bps) {
  using Kind = RecoveryStage::Kind;
  auto estimate = [&] { return estimate_token_count(messages, fixed_chars); };
  std::uint64_t est = estimate();
  std::uint64_t soft = threshold(context_window_tokens, soft_bps);
  std::uint64_t hard = threshold(context_window_tokens, hard_bps);
  if (est <= soft) return {Kind::None, 0};

  auto drain = [&](std::size_t b) {
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(b));
  };

  if (est <= hard) {
    std::size_t b = safe_drain_boundary(messages, messages.size() > 10 ? messages.size() - 10 : 0);
    if (b > 0) {
      log()->debug("Stage 1: moderate trim to last {} messages estimated_tokens={} removing={}", messages.size() - b,
                   est, b);
      drain(b);
      if (estimate() <= soft) return {Kind::ModerateTrim, b};
    }
  }

  std::size_t b = safe_drain_boundary(messages, messages.size() > 4 ? messages.size() - 4 : 0);
  if (b > 0) {
    log()->warn("Stage 2: aggressive overflow compaction to last {} messages estimated_tokens={} removing={}",
                messages.size() - b, estimate(), b);
    drain(b);
    messages.insert(messages.begin(),
                    Message::user("[System: " + std::to_string(b) +
                                  " earlier messages were removed due to context overflow. The conversation continues "
                                  "from here. Use /compact for smarter summarization.]"));
    if (estimate() <= hard) return {Kind::AggressiveCompaction, b};
  }

  std::size_t cut = 0;
  for_each_block<ContentBlock::ToolResult>(messages, [&](ContentBlock::ToolResult& r) {
    if (r.content.size() <= 2000) return;
    std::string_view kept = base::utf8::truncate(r.content, 1920);
    r.content = std::string(kept) + "\n\n[OVERFLOW RECOVERY: truncated from " + std::to_string(r.content.size()) +
                " to " + std::to_string(kept.size()) + " chars]";
    ++cut;
  });
  if (cut > 0) {
    std::uint64_t now = estimate();
    if (now <= hard) return {Kind::ToolResultTruncation, cut};
    log()->warn("Stage 3 truncated {} tool results but still over threshold estimated_tokens={}", cut, now);
  }
  log()->warn("Stage 4: all recovery stages exhausted, context still too large.");
  return {Kind::Exhausted, 0};
}

}  // namespace kestovan::runtime::context
