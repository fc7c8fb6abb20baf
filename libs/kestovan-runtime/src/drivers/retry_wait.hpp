#pragma once
// Sleeping a scheduled retry wait (scaled by the retry setting) inside a driver's coroutine.

#include <boost/asio/awaitable.hpp>
#include <cstdint>

namespace kestovan::runtime::drivers::detail {

boost::asio::awaitable<void> retry_wait(std::uint64_t scheduled_ms);

}  // namespace kestovan::runtime::drivers::detail
