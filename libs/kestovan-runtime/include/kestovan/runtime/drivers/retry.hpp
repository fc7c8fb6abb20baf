#pragma once
// Waits of the HTTP drivers' rate-limit retries. Inside one call attempts are numbered 0 to 3;
// after a rate-limit or overload answer attempts 0 to 2 wait (attempt + 1) x 2000 ms and resend,
// and attempt 3 gives up with a retry-after of 5000 ms.
//
// The schedule is fixed; what can change is how long a scheduled wait really sleeps. Tests (and
// end-to-end runs against the fake provider) shorten every wait through the scale below or the
// KESTOVAN_DRIVER_RETRY_WAIT_SCALE variable, so a scripted 429 sequence runs in milliseconds
// while the drivers still walk the real schedule.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace kestovan::runtime::drivers {

inline constexpr std::uint32_t kMaxRetries = 3;
inline constexpr std::uint64_t kGiveUpRetryAfterMs = 5000;

// (attempt + 1) x 2000 ms.
std::uint64_t rate_limit_wait_ms(std::uint32_t attempt);

// Factor applied to every scheduled wait before sleeping: the value set here, else the
// variable KESTOVAN_DRIVER_RETRY_WAIT_SCALE (a non-negative number), else 1. nullopt resets.
void set_retry_wait_scale(std::optional<double> scale);
double retry_wait_scale();

// Called with the scheduled (unscaled) milliseconds of every wait, before it is slept.
using RetryWaitObserver = std::function<void(std::uint64_t scheduled_ms)>;
void set_retry_wait_observer(RetryWaitObserver observer);

}  // namespace kestovan::runtime::drivers
