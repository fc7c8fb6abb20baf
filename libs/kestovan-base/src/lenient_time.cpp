#include "kestovan/base/lenient_time.hpp"

#include <chrono>
#include <cstdint>

namespace kestovan::base {

std::expected<Timestamp, std::string> parse_lenient_timestamp(std::string_view t) {
  using namespace std::chrono;
  const std::unexpected<std::string> premature("premature end of input");
  const std::unexpected<std::string> invalid("input contains invalid characters");
  const std::unexpected<std::string> out_of_range("input is out of range");
  std::size_t pos = 0;
  // `n` digits at the current position; the parser's texts for what stands there instead.
  auto number = [&](std::size_t n, int& out) -> std::expected<void, std::string> {
    out = 0;
    for (std::size_t i = 0; i < n; ++i, ++pos) {
      if (pos >= t.size()) return premature;
      if (t[pos] < '0' || t[pos] > '9') return invalid;
      out = out * 10 + (t[pos] - '0');
    }
    return {};
  };
  auto literal = [&](auto accepts) -> std::expected<void, std::string> {
    if (pos >= t.size()) return premature;
    if (!accepts(t[pos])) return invalid;
    ++pos;
    return {};
  };
  auto is = [](char want) { return [want](char c) { return c == want; }; };
  int Y = 0, Mo = 0, D = 0, h = 0, mi = 0, s = 0;
  auto separator = [](char c) { return c == 'T' || c == 't' || c == ' '; };
  std::expected<void, std::string> r;
  if (!(r = number(4, Y)) || !(r = literal(is('-'))) || !(r = number(2, Mo)) || !(r = literal(is('-'))) ||
      !(r = number(2, D)) || !(r = literal(separator)) || !(r = number(2, h)) || !(r = literal(is(':'))) ||
      !(r = number(2, mi)) || !(r = literal(is(':'))) || !(r = number(2, s)))
    return std::unexpected(r.error());
  std::int64_t frac_ns = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t scale = 100000000;
    for (; pos < t.size() && t[pos] >= '0' && t[pos] <= '9'; ++pos) {
      frac_ns += (t[pos] - '0') * scale;
      scale /= 10;
    }
    if (pos == start) return pos >= t.size() ? premature : invalid;
  }
  if (pos >= t.size()) return premature;
  int offset_min = 0;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (t[pos] == 'Z' || t[pos] == 'z') {
    ++pos;
  } else if (t.size() - pos >= 3 && lower(t[pos]) == 'u' && lower(t[pos + 1]) == 't' && lower(t[pos + 2]) == 'c') {
    pos += 3;
  } else if (t[pos] == '+' || t[pos] == '-') {
    const int sign = t[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!(r = number(2, oh))) return std::unexpected(r.error());
    if (pos < t.size() && t[pos] == ':') ++pos;
    if (!(r = number(2, om))) return std::unexpected(r.error());
    if (oh > 23 || om > 59) return out_of_range;
    offset_min = sign * (oh * 60 + om);
  } else {
    return invalid;
  }
  if (pos != t.size()) return std::unexpected("trailing input");
  if (Mo < 1 || Mo > 12 || D < 1 || D > 31 || h > 23 || mi > 59 || s > 60) return out_of_range;
  const year_month_day ymd{year(Y), month(static_cast<unsigned>(Mo)), day(static_cast<unsigned>(D))};
  if (!ymd.ok()) return std::unexpected("no possible date and time matching input");
  // Nanosecond time points span about 1678 to 2262; refuse what would wrap around.
  if (Y < 1678 || Y > 2261) return out_of_range;
  return Timestamp(sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(frac_ns) - minutes(offset_min));
}

DecodeStatus read_lenient_timestamp(const Value& v, Timestamp& out) {
  if (v.kind != ValueKind::String)
    return std::unexpected(std::move(invalid_type(v, "a formatted date and time string")).at(v));
  auto t = parse_lenient_timestamp(v.text);
  if (!t) return std::unexpected(std::move(custom_error(std::move(t.error()))).at(v));
  out = *t;
  return {};
}

DecodeStatus read_opt_lenient_timestamp(const Value& v, std::optional<Timestamp>& out) {
  if (v.is_nil()) {
    out.reset();
    return {};
  }
  Timestamp t;
  if (auto r = read_lenient_timestamp(v, t); !r) return r;
  out = t;
  return {};
}

}  // namespace kestovan::base
