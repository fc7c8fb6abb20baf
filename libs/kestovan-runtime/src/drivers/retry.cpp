#include "kestovan/runtime/drivers/retry.hpp"

#include <atomic>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

#include "drivers/retry_wait.hpp"

namespace kestovan::runtime::drivers {

namespace {

std::mutex g_mu;
std::optional<double> g_scale;
RetryWaitObserver g_observer;

}  // namespace

std::uint64_t rate_limit_wait_ms(std::uint32_t attempt) { return (static_cast<std::uint64_t>(attempt) + 1) * 2000; }

void set_retry_wait_scale(std::optional<double> scale) {
  std::lock_guard lock(g_mu);
  g_scale = scale;
}

double retry_wait_scale() {
  {
    std::lock_guard lock(g_mu);
    if (g_scale) return *g_scale < 0 ? 0.0 : *g_scale;
  }
  if (const char* env = std::getenv("KESTOVAN_DRIVER_RETRY_WAIT_SCALE")) {
    char* end = nullptr;
    double v = std::strtod(env, &end);
    if (end != env && v >= 0) return v;
  }
  return 1.0;
}

void set_retry_wait_observer(RetryWaitObserver observer) {
  std::lock_guard lock(g_mu);
  g_observer = std::move(observer);
}

namespace detail {

boost::asio::awaitable<void> retry_wait(std::uint64_t scheduled_ms) {
  RetryWaitObserver observer;
  {
    std::lock_guard lock(g_mu);
    observer = g_observer;
  }
  if (observer) observer(scheduled_ms);
  auto ms = static_cast<std::int64_t>(static_cast<double>(scheduled_ms) * retry_wait_scale());
  if (ms <= 0) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace detail

}  // namespace kestovan::runtime::drivers
