#include "kestovan/channels/bridge/rate_limiter.hpp"

#include <fmt/format.h>

namespace kestovan::channels {

ChannelRateLimiter::ChannelRateLimiter(Clock clock) : state_(std::make_shared<State>()) {
  state_->clock = clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); });
}

std::expected<void, std::string> ChannelRateLimiter::check(std::string_view channel_key, std::string_view user_id,
                                                           std::uint32_t limit_per_minute) const {
  if (limit_per_minute == 0) return {};
  std::string key = fmt::format("{}:{}", channel_key, user_id);
  const auto now = state_->clock();
  constexpr auto kWindow = std::chrono::seconds(60);
  const bool admitted = state_->entries.upsert(key, [&](std::deque<std::chrono::steady_clock::time_point>& seen) {
    // An instant later than now has a negative age, so it stays.
    std::erase_if(seen, [&](auto t) { return now - t >= kWindow; });
    if (seen.size() >= limit_per_minute) return false;
    seen.push_back(now);
    return true;
  });
  if (admitted) return {};
  return std::unexpected(fmt::format("Rate limit exceeded ({} messages/minute). Please wait.", limit_per_minute));
}

}  // namespace kestovan::channels
