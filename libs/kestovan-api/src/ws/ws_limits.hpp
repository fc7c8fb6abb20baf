#pragma once
// What admits an agent chat WebSocket and keeps it within bounds: the key check of the
// upgrade, the per-address connection slots, and the per-connection size, rate and idle
// limits (on a clock the tests can drive).

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "kestovan/api/server/http.hpp"

namespace kestovan::api::ws {

// True when the request may connect: no key configured, "Bearer <key>" in the first
// authorization header, or the first "token=" piece of the query equal to the key.
bool ws_upgrade_api_key_allowed(std::string_view api_key, const Headers& headers, std::string_view target);

inline constexpr std::size_t kMaxConnectionsPerIp = 5;

class WsSlotTable;

// One held slot; released when dropped.
class WsConnectionGuard {
 public:
  WsConnectionGuard(std::shared_ptr<WsSlotTable> table, boost::asio::ip::address ip);
  WsConnectionGuard(const WsConnectionGuard&) = delete;
  WsConnectionGuard& operator=(const WsConnectionGuard&) = delete;
  ~WsConnectionGuard();

 private:
  std::shared_ptr<WsSlotTable> table_;
  boost::asio::ip::address ip_;
};

class WsSlotTable : public std::enable_shared_from_this<WsSlotTable> {
 public:
  // The process-wide table.
  static const std::shared_ptr<WsSlotTable>& global();

  std::unique_ptr<WsConnectionGuard> try_acquire(const boost::asio::ip::address& ip);
  std::size_t count(const boost::asio::ip::address& ip) const;

 private:
  friend class WsConnectionGuard;
  void release(const boost::asio::ip::address& ip);
  struct Impl;
  std::shared_ptr<Impl> impl_ = make_impl();
  static std::shared_ptr<Impl> make_impl();
};

std::unique_ptr<WsConnectionGuard> try_acquire_ws_slot(const boost::asio::ip::address& ip);

// The size, rate and idle rules of one connection.
class WsLimits {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr std::size_t kMaxTextBytes = 65536;
  static constexpr std::size_t kMaxPerWindow = 10;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kIdleTimeout{1800};

  enum class Verdict { Accept, TooLarge, RateLimited };

  explicit WsLimits(Now now = [] { return Clock::now(); });

  // A text frame of `bytes` bytes arrived: refreshes the activity time, then decides.
  // Accepted frames count toward the window; refused ones do not.
  Verdict on_text(std::size_t bytes);
  // A ping frame arrived.
  void on_ping();
  // Time left before the idle timeout; zero once it has passed.
  Clock::duration idle_remaining() const;

  static std::string_view error_text(Verdict v);

 private:
  Now now_;
  Clock::time_point last_activity_;
  std::deque<Clock::time_point> window_;
};

}  // namespace kestovan::api::ws
