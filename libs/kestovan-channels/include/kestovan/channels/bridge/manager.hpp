#pragma once
// Runs the inbound side of the bridge: one loop per started adapter drains its stream and
// dispatches each message in a task of its own, at most 32 of one adapter at a time (the
// rest wait in arrival order). Replies go from dispatch through the adapter directly.
// `start_adapter` and `stop` need the manager to themselves; its owner keeps it behind an
// asynchronous lock and calls `stop` before dropping it.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <vector>

#include "kestovan/base/watch.hpp"
#include "kestovan/channels/bridge/dispatch.hpp"

namespace kestovan::channels {

inline constexpr std::size_t kDispatchesPerAdapter = 32;

class BridgeManager {
 public:
  BridgeManager(std::shared_ptr<ChannelBridgeHandle> handle, std::shared_ptr<AgentRouter> router,
                BridgeOptions options = {});

  // Starts the adapter and its loop; the adapter's start error otherwise.
  boost::asio::awaitable<ChannelResult<>> start_adapter(std::shared_ptr<ChannelAdapter> adapter);
  // Signals shutdown and waits for every loop to end. Dispatches in progress run to their
  // end, replies included; adapters are not stopped.
  boost::asio::awaitable<void> stop();

  const ChannelRateLimiter& rate_limiter() const { return rate_limiter_; }
  std::size_t running_loops() const { return loops_.size(); }

 private:
  std::vector<base::WatchReceiver<bool>> loops_;  // one per loop: true once it has ended
  std::shared_ptr<ChannelBridgeHandle> handle_;
  std::shared_ptr<AgentRouter> router_;
  BridgeOptions options_;
  ChannelRateLimiter rate_limiter_;
  base::WatchSender<bool> shutdown_sender_;
  base::WatchReceiver<bool> shutdown_receiver_;
};

}  // namespace kestovan::channels
