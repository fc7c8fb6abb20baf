#include "kestovan/base/time.hpp"

#include <fmt/format.h>

namespace kestovan::base {

using namespace std::chrono;

Timestamp Timestamp::now() { return Timestamp(time_point_cast<nanoseconds>(system_clock::now())); }

Timestamp Timestamp::from_unix_seconds(std::int64_t s) { return Timestamp(TimePoint(seconds(s))); }

Timestamp Timestamp::from_unix_millis(std::int64_t ms) { return Timestamp(TimePoint(milliseconds(ms))); }

namespace {
// The years parse_rfc3339 accepts, as milliseconds: [1678-01-01, 2262-01-01).
constexpr std::int64_t kMinUnixMillis =
    duration_cast<milliseconds>(sys_days(year(1678) / January / 1).time_since_epoch()).count();
constexpr std::int64_t kEndUnixMillis =
    duration_cast<milliseconds>(sys_days(year(2262) / January / 1).time_since_epoch()).count();
}  // namespace

std::optional<Timestamp> Timestamp::try_from_unix_millis(std::int64_t ms) {
  if (ms < kMinUnixMillis || ms >= kEndUnixMillis) return std::nullopt;
  return from_unix_millis(ms);
}

std::int64_t Timestamp::unix_seconds() const { return floor<seconds>(tp_).time_since_epoch().count(); }

std::int64_t Timestamp::unix_millis() const { return floor<milliseconds>(tp_).time_since_epoch().count(); }

namespace {
// `value` in `width` decimal digits, zero-padded; the caller keeps it below 10^width.
void put_digits(std::string& out, std::int64_t value, int width) {
  char buf[10];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}
}  // namespace

// Written digit by digit: every stored row and record carries timestamps, and formatting
// each through fmt cost more than the rest of writing it.
std::string Timestamp::to_rfc3339() const {
  auto day = floor<days>(tp_);
  year_month_day ymd{day};
  auto tod = tp_ - day;
  auto h = duration_cast<hours>(tod);
  auto m = duration_cast<minutes>(tod - h);
  auto s = duration_cast<seconds>(tod - h - m);
  auto ns = (tod - h - m - s).count();
  const int y = static_cast<int>(ymd.year());
  std::string out;
  out.reserve(31);
  if (y >= 0 && y <= 9999) {
    put_digits(out, y, 4);
  } else {
    out += fmt::format("{:04}", y);
  }
  out += '-';
  put_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  put_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  put_digits(out, h.count(), 2);
  out += ':';
  put_digits(out, m.count(), 2);
  out += ':';
  put_digits(out, s.count(), 2);
  if (ns != 0) {
    out += '.';
    if (ns % 1000000 == 0)
      put_digits(out, ns / 1000000, 3);
    else if (ns % 1000 == 0)
      put_digits(out, ns / 1000, 6);
    else
      put_digits(out, ns, 9);
  }
  out += 'Z';
  return out;
}

std::optional<Timestamp> Timestamp::parse_rfc3339(std::string_view t) {
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > t.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int Y, Mo, D, h, mi, s;
  if (!digits(0, 4, Y) || t.size() < 19 || t[4] != '-' || !digits(5, 2, Mo) || t[7] != '-' || !digits(8, 2, D))
    return std::nullopt;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  if (!digits(11, 2, h) || t[13] != ':' || !digits(14, 2, mi) || t[16] != ':' || !digits(17, 2, s)) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t frac_ns = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t scale = 100000000;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      if (scale > 0) {
        frac_ns += (t[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= t.size()) return std::nullopt;
  int offset_min = 0;
  if (t[pos] == 'Z' || t[pos] == 'z') {
    ++pos;
  } else if (t[pos] == '+' || t[pos] == '-') {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' || !digits(pos + 4, 2, om))
      return std::nullopt;
    offset_min = (oh * 60 + om) * (t[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != t.size()) return std::nullopt;
  year_month_day ymd{year(Y), month(static_cast<unsigned>(Mo)), day(static_cast<unsigned>(D))};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  // Nanosecond time points span about 1678 to 2262; refuse what would wrap around.
  if (Y < 1678 || Y > 2261) return std::nullopt;
  TimePoint tp = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(frac_ns) - minutes(offset_min);
  return Timestamp(tp);
}

DecodeStatus Codec<Timestamp>::read(const Value& v, Timestamp& out) {
  if (v.kind != ValueKind::String && v.kind != ValueKind::DateTime)
    return std::unexpected(invalid_type(v, "an RFC 3339 timestamp"));
  auto t = Timestamp::parse_rfc3339(v.text);
  if (!t) return std::unexpected(invalid_value(v, "an RFC 3339 timestamp"));
  out = *t;
  return {};
}

}  // namespace kestovan::base
