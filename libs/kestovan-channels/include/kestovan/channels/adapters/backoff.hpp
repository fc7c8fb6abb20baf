#pragma once
// The adapters' retry wait: 1 second at first, doubled after each use up to 60 seconds, and
// back to the start after the next success. One value per background task; not shared.

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "kestovan/base/watch.hpp"

namespace kestovan::channels {

class Backoff {
 public:
  explicit Backoff(std::chrono::milliseconds initial = std::chrono::seconds(1),
                   std::chrono::milliseconds max = std::chrono::seconds(60))
      : initial_(initial), max_(max), current_(initial) {}

  // The wait to use now; the next one is twice as long, up to the maximum.
  std::chrono::milliseconds next() {
    const auto now = current_;
    current_ = std::min(current_ * 2, max_);
    return now;
  }
  void reset() { current_ = initial_; }
  std::chrono::milliseconds peek() const { return current_; }

  // Sleeps `next()`, or less when `stop` becomes true; true when the wait ran out, false
  // when the task is to stop.
  boost::asio::awaitable<bool> wait(base::WatchReceiver<bool>& stop);

 private:
  std::chrono::milliseconds initial_;
  std::chrono::milliseconds max_;
  std::chrono::milliseconds current_;
};

}  // namespace kestovan::channels
