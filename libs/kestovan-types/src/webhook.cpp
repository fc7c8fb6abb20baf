#include "kestovan/types/webhook.hpp"

#include <fmt/format.h>

#include "kestovan/base/utf8.hpp"

namespace kestovan::types {

namespace {

// C0 except line feed, DEL and C1.
bool forbidden_in_wake_text(char32_t cp) {
  if (cp < 0x20) return cp != 0x0A;
  return cp >= 0x7F && cp <= 0x9F;
}

}  // namespace

std::expected<void, std::string> WakePayload::validate() const {
  if (text.empty()) return std::unexpected(std::string("text must not be empty"));
  if (text.size() > webhook::kMaxWakeTextBytes)
    return std::unexpected(
        fmt::format("text exceeds maximum length of {} chars (got {})", webhook::kMaxWakeTextBytes, text.size()));
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t cp = base::utf8::decode(text, pos);
    if (forbidden_in_wake_text(cp))
      return std::unexpected(fmt::format("text contains forbidden control character U+{:04X} at byte offset {}",
                                         static_cast<std::uint32_t>(cp), start));
  }
  return {};
}

std::expected<void, std::string> AgentHookPayload::validate() const {
  if (message.empty()) return std::unexpected(std::string("message must not be empty"));
  if (message.size() > webhook::kMaxAgentMessageBytes)
    return std::unexpected(fmt::format("message exceeds maximum length of {} chars (got {})",
                                       webhook::kMaxAgentMessageBytes, message.size()));
  if (timeout_secs < webhook::kMinTimeoutSecs || timeout_secs > webhook::kMaxTimeoutSecs)
    return std::unexpected(fmt::format("timeout_secs must be between {} and {} (got {})", webhook::kMinTimeoutSecs,
                                       webhook::kMaxTimeoutSecs, timeout_secs));
  if (channel && channel->size() > webhook::kMaxChannelNameBytes)
    return std::unexpected(fmt::format("channel name exceeds maximum length of {} chars (got {})",
                                       webhook::kMaxChannelNameBytes, channel->size()));
  return {};
}

}  // namespace kestovan::types

KESTOVAN_INSTANTIATE_RECORD(kestovan::types::WakePayload);
KESTOVAN_INSTANTIATE_RECORD(kestovan::types::AgentHookPayload);
