#pragma once
// The loops of agents that run on their own: a periodic agent gets its scheduled prompt every
// interval (first after one interval), a continuous one its self-prompt at once and then every
// interval. A tick whose agent is still busy with the previous one is skipped, and at most
// five tick turns of all agents run at once.
//
//   auto loops = std::make_shared<LiveBackgroundExecutor>(executor, supervisor.subscribe(), send);
//   loops->start_agent(id, "watcher", types::ScheduleMode::continuous(60));

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kestovan/base/watch.hpp"
#include "kestovan/kernel/kernel_services.hpp"

namespace kestovan::kernel {

inline constexpr std::size_t kBackgroundSendPermits = 5;
inline constexpr std::uint64_t kDefaultPeriodicSecs = 300;

// "every 30s", "every 5m", "every 2h", "every 1d"; anything else 300, with a warning.
std::uint64_t parse_cron_to_secs(std::string_view text);

class LiveBackgroundExecutor final : public BackgroundExecutor,
                                     public std::enable_shared_from_this<LiveBackgroundExecutor> {
 public:
  // Sends one prompt to an agent as a turn; completes when the turn has ended.
  using TickSender = std::function<boost::asio::awaitable<void>(types::AgentId, std::string)>;

  // `second`: what one second of the loops' intervals lasts (shortened by tests).
  LiveBackgroundExecutor(boost::asio::any_io_executor executor, base::WatchReceiver<bool> shutdown, TickSender send,
                         std::chrono::milliseconds second = std::chrono::seconds(1));
  ~LiveBackgroundExecutor() override;

  void start_agent(const types::AgentId& agent, std::string_view name, const types::ScheduleMode& schedule) override;
  void stop_agent(const types::AgentId& agent) override;
  std::size_t loop_count() const;

 private:
  struct Loop;
  using Permits = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  boost::asio::awaitable<void> run_loop(std::shared_ptr<Loop> loop);
  boost::asio::awaitable<void> tick(std::shared_ptr<Loop> loop);

  boost::asio::any_io_executor executor_;
  base::WatchReceiver<bool> shutdown_;
  TickSender send_;
  std::chrono::milliseconds second_;
  std::shared_ptr<Permits> permits_;
  mutable std::mutex mutex_;
  std::unordered_map<types::AgentId, std::shared_ptr<Loop>> loops_;
};

}  // namespace kestovan::kernel
