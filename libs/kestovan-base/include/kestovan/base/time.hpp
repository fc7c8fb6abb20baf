#pragma once
// UTC timestamps. Serialised records carry RFC 3339 text in UTC with "Z" and as many
// fraction digits as the value needs (none, 3, 6 or 9). Reading also accepts offsets.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/base/record.hpp"

namespace kestovan::base {

class Timestamp {
 public:
  using Clock = std::chrono::system_clock;
  using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

  constexpr Timestamp() = default;
  explicit constexpr Timestamp(TimePoint tp) : tp_(tp) {}

  static Timestamp now();
  static Timestamp from_unix_seconds(std::int64_t s);
  static Timestamp from_unix_millis(std::int64_t ms);
  // The same, for values from outside: nothing when the time lies outside the years 1678 to
  // 2261, the span in which the nanosecond time point and its calendar rendering are exact.
  static std::optional<Timestamp> try_from_unix_millis(std::int64_t ms);
  static std::optional<Timestamp> parse_rfc3339(std::string_view text);

  std::string to_rfc3339() const;
  std::int64_t unix_seconds() const;
  std::int64_t unix_millis() const;
  std::int64_t unix_nanos() const { return tp_.time_since_epoch().count(); }
  TimePoint time_point() const { return tp_; }

  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;

 private:
  TimePoint tp_{};
};

template <>
struct Codec<Timestamp> {
  static DecodeStatus read(const Value& v, Timestamp& out);
  static Value write(const Timestamp& t, const WriteCtx&) { return Value::from_string(t.to_rfc3339()); }
};

}  // namespace kestovan::base
