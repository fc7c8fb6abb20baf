#pragma once
// How many messages one sender may have handled on one channel within a sliding minute.
// Copies share one table; `check` is safe from any number of tasks at once.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kestovan/base/sharded_map.hpp"

namespace kestovan::channels {

class ChannelRateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Reads the monotonic clock; tests pass their own.
  explicit ChannelRateLimiter(Clock clock = {});

  // Admits and records the message, or refuses it (unrecorded) with the text the sender
  // gets. A limit of 0 admits everything and records nothing.
  std::expected<void, std::string> check(std::string_view channel_key, std::string_view user_id,
                                         std::uint32_t limit_per_minute) const;
  // Keys holding an entry ("<channel>:<user>").
  std::size_t tracked_keys() const { return state_->entries.size(); }

 private:
  struct State {
    Clock clock;
    base::ShardedMap<std::string, std::deque<std::chrono::steady_clock::time_point>> entries;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kestovan::channels
