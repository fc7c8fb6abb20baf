#pragma once
// What admits an agent chat WebSocket and keeps it within bounds: the key check of the
// upgrade, the per-address connection slots, the per-connection size, rate and idle limits
// (on a clock the tests can drive), and the time limit and shared budget of messages still
// being received.

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

// The bytes of unfinished text messages that all chat sockets together may hold. A socket
// keeps a message's bytes only while they fit; a message that does not fit is read to its
// end without being kept and refused.
class PartialFrameBudget {
 public:
  static constexpr std::size_t kDefaultCapacity = 8 * 1024 * 1024;

  explicit PartialFrameBudget(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  // The process-wide budget of the chat sockets.
  static PartialFrameBudget& global();

  bool try_take(std::size_t bytes);
  void give_back(std::size_t bytes);
  std::size_t in_use() const { return used_.load(); }
  std::size_t capacity() const { return capacity_.load(); }
  void set_capacity(std::size_t bytes) { capacity_.store(bytes); }

 private:
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> capacity_;
};

// How long a message may take from its first byte to its last before the socket is closed:
// a client that stops in the middle of a frame holds nothing for long.
inline constexpr std::chrono::seconds kDefaultMessageTimeLimit{30};
std::chrono::milliseconds message_time_limit();
void set_message_time_limit(std::chrono::milliseconds limit);

// One whole message as the chat reads it.
struct InboundMessage {
  enum class Kind : std::uint8_t {
    Text,      // `text` holds it
    Binary,    // dropped unread
    TooLarge,  // over the text limit: counted, not kept
    Busy,      // the shared budget had no room for it: counted, not kept
  };
  Kind kind = Kind::Text;
  std::string text;
  std::size_t size = 0;  // the message's whole length
};

// Puts one message together from the pieces a read gives, keeping at most the text limit
// and only what the budget grants; what it holds goes back to the budget when the message
// ends or the assembler goes.
class InboundAssembler {
 public:
  explicit InboundAssembler(PartialFrameBudget& budget, std::size_t max_text = WsLimits::kMaxTextBytes)
      : budget_(budget), max_text_(max_text) {}
  InboundAssembler(const InboundAssembler&) = delete;
  InboundAssembler& operator=(const InboundAssembler&) = delete;
  ~InboundAssembler() { release(); }

  bool in_message() const { return in_message_; }
  void begin(bool text);
  void add(std::string_view piece);
  InboundMessage finish();
  // The bytes held (and taken from the budget) for the message in progress.
  std::size_t held() const { return reserved_; }

 private:
  void release();
  PartialFrameBudget& budget_;
  std::size_t max_text_;
  bool in_message_ = false;
  InboundMessage current_;
  std::size_t reserved_ = 0;
};

}  // namespace kestovan::api::ws
