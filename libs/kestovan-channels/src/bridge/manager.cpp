#include "kestovan/channels/bridge/manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "channels_log.hpp"
#include "kestovan/base/async_semaphore.hpp"

namespace kestovan::channels {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> dispatch_one(ChannelMessage message, DispatchContext ctx, base::AsyncSemaphore limit) {
  auto permit = co_await limit.acquire();
  co_await dispatch_message(std::move(message), std::move(ctx));
}

// Sets `ended` when it ends; had it ended abnormally, the released sender ends the wait too.
asio::awaitable<void> adapter_loop(ChannelStream stream, DispatchContext ctx, base::WatchReceiver<bool> shutdown,
                                   base::WatchSender<bool> ended) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  base::AsyncSemaphore limit(kDispatchesPerAdapter);
  const std::string name = ctx.adapter->name();
  for (;;) {
    if (shutdown.borrow_and_update()) {
      log()->info("Shutting down channel adapter {}", name);
      break;
    }
    auto next = co_await (stream.receive() || shutdown.changed());
    if (next.index() == 1) {
      // The signal moved (look at it again), or its sender went without a stop: an owner
      // that drops the manager wants the loops gone.
      if (std::get<1>(next)) continue;
      log()->info("Shutting down channel adapter {}", name);
      break;
    }
    auto& message = std::get<0>(next);
    if (!message) {
      log()->info("Channel adapter {} stream ended", name);
      break;
    }
    asio::co_spawn(ex, dispatch_one(std::move(*message), ctx, limit), asio::detached);
  }
  ended.send(true);
}

}  // namespace

BridgeManager::BridgeManager(std::shared_ptr<ChannelBridgeHandle> handle, std::shared_ptr<AgentRouter> router,
                             BridgeOptions options)
    : handle_(std::move(handle)), router_(std::move(router)), options_(std::move(options)),
      shutdown_sender_(base::watch_channel(false).first), shutdown_receiver_(shutdown_sender_.subscribe()) {}

asio::awaitable<ChannelResult<>> BridgeManager::start_adapter(std::shared_ptr<ChannelAdapter> adapter) {
  auto stream = co_await adapter->start();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto [ended_tx, ended_rx] = base::watch_channel(false);
  DispatchContext ctx{.handle = handle_, .router = router_, .adapter = std::move(adapter),
                      .rate_limiter = rate_limiter_, .options = options_};
  asio::co_spawn(co_await asio::this_coro::executor,
                 adapter_loop(std::move(*stream), std::move(ctx), shutdown_sender_.subscribe(), std::move(ended_tx)),
                 asio::detached);
  loops_.push_back(std::move(ended_rx));
  co_return ChannelResult<>{};
}

asio::awaitable<void> BridgeManager::stop() {
  shutdown_sender_.send(true);
  auto loops = std::move(loops_);
  loops_.clear();
  for (auto& loop : loops) {
    (void)co_await loop.wait_for([](bool ended) { return ended; });
  }
}

}  // namespace kestovan::channels
