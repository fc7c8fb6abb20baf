#pragma once
// Recovery when a request nears the context window: trim to the last 10 messages, then to
// the last 4 with a note, then cut large tool results, then give up.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestovan/types/message.hpp"
#include "kestovan/types/tool.hpp"

namespace kestovan::runtime::context {

struct RecoveryStage {
  enum class Kind : std::uint8_t { None, ModerateTrim, AggressiveCompaction, ToolResultTruncation, Exhausted };
  Kind kind = Kind::None;
  std::size_t count = 0;  // messages removed or results cut
  friend bool operator==(const RecoveryStage&, const RecoveryStage&) = default;
};

RecoveryStage recover_from_overflow(std::vector<types::Message>& messages,
                                    const std::optional<std::string>& system_prompt,
                                    const std::vector<types::ToolDefinition>* tools,
                                    std::uint64_t context_window_tokens, std::uint32_t soft_bps,
                                    std::uint32_t hard_bps);
// The same, with the system prompt's and the tools' characters counted by the caller (see
// estimate_token_count).
RecoveryStage recover_from_overflow(std::vector<types::Message>& messages, std::uint64_t fixed_chars,
                                    std::uint64_t context_window_tokens, std::uint32_t soft_bps,
                                    std::uint32_t hard_bps);

// The number of leading messages to remove, moved back by one so a tool call is never
// separated from the result that answers it.
std::size_t safe_drain_boundary(std::span<const types::Message> messages, std::size_t boundary);

}  // namespace kestovan::runtime::context
