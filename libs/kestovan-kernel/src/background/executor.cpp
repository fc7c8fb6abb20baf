#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <limits>

#include "kestovan/base/blocking.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/background_executor.hpp"

namespace kestovan::kernel {

namespace asio = boost::asio;
using Schedules = types::ScheduleModeAlternatives;

namespace {

auto loop_log() { return base::logger("kernel"); }

// Loops never spin: a 0-second interval still waits this long.
constexpr std::uint64_t kMinLoopSecs = 1;

std::optional<std::uint64_t> read_count(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

std::uint64_t parse_cron_to_secs(std::string_view text) {
  const std::string lowered = base::utf8::to_lower(base::utf8::trim(text));
  std::string_view t = lowered;
  if (t.size() >= 6 && t.starts_with("every ")) {
    const std::string_view rest = base::utf8::trim(t.substr(6));
    if (!rest.empty()) {
      std::uint64_t factor = 0;
      switch (rest.back()) {
        case 's':
          factor = 1;
          break;
        case 'm':
          factor = 60;
          break;
        case 'h':
          factor = 3600;
          break;
        case 'd':
          factor = 86400;
          break;
        default:
          break;
      }
      if (factor != 0) {
        if (auto n = read_count(base::utf8::trim(rest.substr(0, rest.size() - 1)))) {
          // Saturates instead of wrapping into a short interval.
          if (*n > std::numeric_limits<std::uint64_t>::max() / factor) return std::numeric_limits<std::uint64_t>::max();
          return *n * factor;
        }
      }
    }
  }
  loop_log()->warn("Unparseable cron expression, defaulting to 300s cron={}", lowered);
  return kDefaultPeriodicSecs;
}

struct LiveBackgroundExecutor::Loop {
  types::AgentId agent;
  std::string name;
  bool periodic = false;
  std::string cron;
  std::uint64_t interval_secs = 0;
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;
  explicit Loop(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
};

LiveBackgroundExecutor::LiveBackgroundExecutor(asio::any_io_executor executor, base::WatchReceiver<bool> shutdown,
                                               TickSender send, std::chrono::milliseconds second)
    : executor_(std::move(executor)),
      shutdown_(std::move(shutdown)),
      send_(std::move(send)),
      second_(second),
      // The limiter lives on the process-wide pool's context, not the kernel's: the kernel may
      // outlive the io_context it was booted on, and a channel must not outlive its context.
      permits_(std::make_shared<Permits>(base::blocking_pool().get_executor(), kBackgroundSendPermits)) {
  for (std::size_t i = 0; i < kBackgroundSendPermits; ++i) permits_->try_send(boost::system::error_code{});
}

LiveBackgroundExecutor::~LiveBackgroundExecutor() {
  std::lock_guard lock(mutex_);
  for (auto& [agent, loop] : loops_)
    asio::post(loop->strand, [loop] { loop->cancel.emit(asio::cancellation_type::terminal); });
}

std::size_t LiveBackgroundExecutor::loop_count() const {
  std::lock_guard lock(mutex_);
  return loops_.size();
}

void LiveBackgroundExecutor::start_agent(const types::AgentId& agent, std::string_view name,
                                         const types::ScheduleMode& schedule) {
  auto loop = std::make_shared<Loop>(executor_);
  loop->agent = agent;
  loop->name = std::string(name);
  if (const auto* p = std::get_if<Schedules::Periodic>(&schedule.value)) {
    loop->periodic = true;
    loop->cron = p->cron;
    loop->interval_secs = parse_cron_to_secs(p->cron);
    loop_log()->info("Starting periodic background loop agent={} id={} cron={} interval_secs={}", name, agent, p->cron,
                     loop->interval_secs);
  } else if (const auto* c = std::get_if<Schedules::Continuous>(&schedule.value)) {
    loop->interval_secs = c->check_interval_secs;
    loop_log()->info("Starting continuous background loop agent={} id={} interval_secs={}", name, agent,
                     loop->interval_secs);
  } else {
    if (std::holds_alternative<Schedules::Proactive>(schedule.value))
      loop_log()->debug("Proactive agent — triggers handle activation agent={}", name);
    return;
  }
  std::shared_ptr<Loop> replaced;
  {
    std::lock_guard lock(mutex_);
    auto& slot = loops_[agent];
    replaced = std::move(slot);
    slot = loop;
  }
  // The loop it replaces ends: two loops of one agent would tick twice.
  if (replaced) asio::post(replaced->strand, [replaced] { replaced->cancel.emit(asio::cancellation_type::terminal); });
  asio::co_spawn(loop->strand, run_loop(loop), asio::bind_cancellation_slot(loop->cancel.slot(), asio::detached));
}

void LiveBackgroundExecutor::stop_agent(const types::AgentId& agent) {
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard lock(mutex_);
    auto it = loops_.find(agent);
    if (it == loops_.end()) return;
    loop = std::move(it->second);
    loops_.erase(it);
  }
  asio::post(loop->strand, [loop] { loop->cancel.emit(asio::cancellation_type::terminal); });
  loop_log()->info("Background loop stopped id={}", agent);
}

asio::awaitable<void> LiveBackgroundExecutor::tick(std::shared_ptr<Loop> loop) {
  bool idle = false;
  if (!loop->busy->compare_exchange_strong(idle, true)) {
    loop_log()->debug("{} loop: skipping tick (busy) agent={}", loop->periodic ? "Periodic" : "Continuous", loop->name);
    co_return;
  }
  auto [ec] = co_await permits_->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    loop->busy->store(false);
    throw boost::system::system_error(ec);  // the limiter is gone: the loop ends
  }
  std::string prompt =
      loop->periodic
          ? fmt::format(
                "[SCHEDULED TICK] You are running on a periodic schedule ({}). Perform your routine duties. "
                "Agent: {}",
                loop->cron, loop->name)
          : fmt::format(
                "[AUTONOMOUS TICK] You are running in continuous mode. Check your goals, review shared memory "
                "for pending tasks, and take any necessary actions. Agent: {}",
                loop->name);
  loop_log()->debug("{} agent={}",
                    loop->periodic ? "Periodic loop: sending scheduled prompt" : "Continuous loop: sending self-prompt",
                    loop->name);
  // The turn runs on its own, not cancelled with the loop; it gives the permit back and clears
  // the busy flag whichever way it ends.
  auto permits = permits_;
  auto busy = loop->busy;
  auto send = send_;
  asio::co_spawn(
      executor_,
      [send, permits, busy, agent = loop->agent, prompt = std::move(prompt)]() mutable -> asio::awaitable<void> {
        struct Release {
          std::shared_ptr<Permits> permits;
          std::shared_ptr<std::atomic<bool>> busy;
          ~Release() {
            permits->try_send(boost::system::error_code{});
            busy->store(false);
          }
        } release{permits, busy};
        try {
          co_await send(agent, std::move(prompt));
        } catch (const std::exception& e) {
          loop_log()->warn("Background tick failed agent_id={} error={}", agent, e.what());
        }
      },
      asio::detached);
}

asio::awaitable<void> LiveBackgroundExecutor::run_loop(std::shared_ptr<Loop> loop) {
  using namespace asio::experimental::awaitable_operators;
  auto stop = shutdown_;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const std::uint64_t secs = std::max(loop->interval_secs, kMinLoopSecs);
  // Saturating: an interval too long for the clock waits as long as it can.
  const auto max_ticks = std::chrono::milliseconds::max().count() / 4 / std::max<std::int64_t>(second_.count(), 1);
  const auto interval =
      second_ * static_cast<std::int64_t>(std::min<std::uint64_t>(secs, static_cast<std::uint64_t>(max_ticks)));
  const char* kind = loop->periodic ? "Periodic" : "Continuous";
  try {
    for (bool first = true;; first = false) {
      if (!loop->periodic || !first) {
        if (stop.borrow()) break;
        co_await tick(loop);
      }
      if (loop->periodic && first && stop.borrow()) break;
      timer.expires_after(interval);
      auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || stop.changed());
      if (woke.index() == 1 || stop.borrow()) break;
    }
    loop_log()->info("{} loop: shutdown signal received agent={}", kind, loop->name);
  } catch (const boost::system::system_error&) {
    // Stopped (cancelled) or the limiter closed: the loop just ends.
  }
}

}  // namespace kestovan::kernel
