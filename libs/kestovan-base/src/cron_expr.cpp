#include "kestovan/base/cron_expr.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <exception>
#include <vector>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/log.hpp"

namespace kestovan::base::cron {

namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !is_space(text[j])) ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

struct Name {
  std::string_view text;
  int index;  // month 1..12, or weekday 0 (Sunday) .. 6
};

constexpr std::array kMonthNames = {
    Name{"jan", 1},      Name{"feb", 2},       Name{"mar", 3},      Name{"apr", 4},      Name{"may", 5},
    Name{"jun", 6},      Name{"jul", 7},       Name{"aug", 8},      Name{"sep", 9},      Name{"oct", 10},
    Name{"nov", 11},     Name{"dec", 12},      Name{"january", 1},  Name{"february", 2}, Name{"march", 3},
    Name{"april", 4},    Name{"june", 6},      Name{"july", 7},     Name{"august", 8},   Name{"september", 9},
    Name{"october", 10}, Name{"november", 11}, Name{"december", 12}};

constexpr std::array kDayNames = {Name{"sun", 0},       Name{"mon", 1},      Name{"tue", 2},    Name{"tues", 2},
                                  Name{"wed", 3},       Name{"thu", 4},      Name{"thurs", 4},  Name{"fri", 5},
                                  Name{"sat", 6},       Name{"sunday", 0},   Name{"monday", 1}, Name{"tuesday", 2},
                                  Name{"wednesday", 3}, Name{"thursday", 4}, Name{"friday", 5}, Name{"saturday", 6}};

enum class Names { None, Months, Days };

struct FieldRule {
  std::string_view label;
  int min;
  int max;
  Names names;
  bool question_mark;
};

struct Parsed {
  std::vector<bool> values;  // indexed from rule.min
  bool restricted = true;
};

std::expected<int, std::string> parse_value(std::string_view text, const FieldRule& rule, DayNumbering numbering) {
  if (text.empty()) return std::unexpected(fmt::format("empty value in {} field", rule.label));
  if (text.front() >= '0' && text.front() <= '9') {
    int v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size())
      return std::unexpected(fmt::format("invalid {} value '{}'", rule.label, text));
    if (v < rule.min || v > rule.max)
      return std::unexpected(fmt::format("{} value {} out of range ({} to {})", rule.label, text, rule.min, rule.max));
    return v;
  }
  std::string lower = ascii_lower(text);
  if (rule.names == Names::Months) {
    for (const auto& n : kMonthNames)
      if (n.text == lower) return n.index;
  } else if (rule.names == Names::Days) {
    for (const auto& n : kDayNames)
      if (n.text == lower) return numbering == DayNumbering::Table ? n.index + 1 : n.index;
  }
  return std::unexpected(fmt::format("invalid {} value '{}'", rule.label, text));
}

std::expected<Parsed, std::string> parse_field(std::string_view field, const FieldRule& rule, DayNumbering numbering) {
  Parsed out;
  out.values.assign(static_cast<std::size_t>(rule.max - rule.min + 1), false);
  out.restricted = !(field.starts_with('*') || field == "?");
  if (field == "?") {
    if (!rule.question_mark) return std::unexpected(fmt::format("'?' is not allowed in the {} field", rule.label));
    out.values.assign(out.values.size(), true);
    return out;
  }
  std::size_t pos = 0;
  while (true) {
    std::size_t comma = field.find(',', pos);
    std::string_view item = field.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (item.empty()) return std::unexpected(fmt::format("empty item in {} field", rule.label));
    int step = 1;
    bool has_step = false;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      std::string_view step_text = item.substr(slash + 1);
      item = item.substr(0, slash);
      has_step = true;
      auto [end, ec] = std::from_chars(step_text.data(), step_text.data() + step_text.size(), step);
      if (step_text.empty() || ec != std::errc{} || end != step_text.data() + step_text.size() || step < 0)
        return std::unexpected(fmt::format("invalid step '{}' in {} field", step_text, rule.label));
      if (step == 0) return std::unexpected(std::string("range step cannot be zero"));
    }
    int lo = 0;
    int hi = 0;
    if (item == "*") {
      lo = rule.min;
      hi = rule.max;
    } else if (auto dash = item.find('-'); dash != std::string_view::npos) {
      auto a = parse_value(item.substr(0, dash), rule, numbering);
      if (!a) return std::unexpected(a.error());
      auto b = parse_value(item.substr(dash + 1), rule, numbering);
      if (!b) return std::unexpected(b.error());
      lo = *a;
      hi = *b;
      if (lo > hi) return std::unexpected(fmt::format("range {} in {} field runs backwards", item, rule.label));
    } else {
      auto a = parse_value(item, rule, numbering);
      if (!a) return std::unexpected(a.error());
      lo = *a;
      hi = has_step ? rule.max : *a;
    }
    for (int v = lo; v <= hi; v += step) out.values[static_cast<std::size_t>(v - rule.min)] = true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

template <std::size_t N>
void fill(std::bitset<N>& bits, const Parsed& p, int min) {
  for (std::size_t i = 0; i < p.values.size(); ++i)
    if (p.values[i]) bits.set(i + static_cast<std::size_t>(min));
}

}  // namespace

std::expected<Expression, std::string> parse(std::string_view text, DayNumbering numbering) {
  if (trim(text) == "@daily") return parse("0 0 0 * * ? *", DayNumbering::Table);
  if (trim(text) == "@hourly") return parse("0 0 * * * ? *", DayNumbering::Table);
  auto fields = split_fields(text);
  if (fields.size() != 7)
    return std::unexpected(fmt::format("expected 7 fields (second to year), found {}", fields.size()));
  const std::array<FieldRule, 7> rules = {
      FieldRule{"second", 0, 59, Names::None, false},
      FieldRule{"minute", 0, 59, Names::None, false},
      FieldRule{"hour", 0, 23, Names::None, false},
      FieldRule{"day of month", 1, 31, Names::None, true},
      FieldRule{"month", 1, 12, Names::Months, false},
      FieldRule{"day of week", numbering == DayNumbering::Table ? 1 : 0, 7, Names::Days, true},
      FieldRule{"year", kMinYear, kMaxYear, Names::None, false},
  };
  std::array<Parsed, 7> parsed;
  for (std::size_t i = 0; i < 7; ++i) {
    auto p = parse_field(fields[i], rules[i], numbering);
    if (!p) return std::unexpected(p.error());
    parsed[i] = std::move(*p);
  }
  Expression e;
  fill(e.seconds, parsed[0], 0);
  fill(e.minutes, parsed[1], 0);
  fill(e.hours, parsed[2], 0);
  fill(e.days_of_month, parsed[3], 1);
  fill(e.months, parsed[4], 1);
  const Parsed& dow = parsed[5];
  for (std::size_t i = 0; i < dow.values.size(); ++i) {
    if (!dow.values[i]) continue;
    int v = static_cast<int>(i) + rules[5].min;
    e.days_of_week.set(static_cast<std::size_t>(numbering == DayNumbering::Table ? v - 1 : v % 7));
  }
  fill(e.years, parsed[6], 0);
  e.day_of_month_restricted = parsed[3].restricted;
  e.day_of_week_restricted = dow.restricted;
  return e;
}

Widened widen(std::string_view expr) {
  std::string_view trimmed = trim(expr);
  auto n = split_fields(trimmed).size();
  if (n == 5) return {fmt::format("0 {} *", trimmed), DayNumbering::Crontab};
  if (n == 6) return {fmt::format("{} *", trimmed), DayNumbering::Table};
  return {std::string(expr), DayNumbering::Table};
}

const date::time_zone* find_zone(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    // The database lists the zone files it found; a name is only ever looked up in that list,
    // never used as a path.
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::optional<Timestamp> next_after(const Expression& e, const date::time_zone* zone, Timestamp start) {
  using LocalSeconds = date::local_seconds;
  const auto start_tp = start.time_point();
  const auto start_s = std::chrono::floor<seconds>(start_tp);
  const LocalSeconds l0 = zone ? zone->to_local(start_s) : LocalSeconds{start_s.time_since_epoch()};
  const auto day0 = std::chrono::floor<days>(l0);
  const auto tod0 = l0 - day0;
  const int h0 = static_cast<int>(std::chrono::duration_cast<hours>(tod0).count());
  const int m0 = static_cast<int>(std::chrono::duration_cast<minutes>(tod0 % hours{1}).count());

  // The instant a matching local time stands for, by the rules in the header.
  auto resolve = [&](LocalSeconds l) -> std::chrono::sys_seconds {
    if (!zone) return std::chrono::sys_seconds{l.time_since_epoch()};
    auto info = zone->get_info(l);
    if (info.result == date::local_info::nonexistent) return info.first.end;
    return std::chrono::sys_seconds{l.time_since_epoch()} - info.first.offset;
  };

  auto day = day0;
  while (true) {
    date::year_month_day ymd{day};
    int y = static_cast<int>(ymd.year());
    if (y > kMaxYear) return std::nullopt;
    if (y < kMinYear) {
      day = date::local_days{date::year{kMinYear} / 1 / 1};
      continue;
    }
    if (!e.years.test(static_cast<std::size_t>(y - kMinYear))) {
      day = date::local_days{date::year{y + 1} / 1 / 1};
      continue;
    }
    unsigned m = static_cast<unsigned>(ymd.month());
    if (!e.months.test(m)) {
      day = date::local_days{(ymd.year() / ymd.month() + date::months{1}) / 1};
      continue;
    }
    bool dom = e.days_of_month.test(static_cast<unsigned>(ymd.day()));
    bool dow = e.days_of_week.test(date::weekday{day}.c_encoding());
    bool day_ok = e.day_of_month_restricted && e.day_of_week_restricted ? (dom || dow) : (dom && dow);
    if (day_ok) {
      const bool first_day = day == day0;
      for (int h = first_day ? h0 : 0; h < 24; ++h) {
        if (!e.hours.test(static_cast<std::size_t>(h))) continue;
        for (int mi = first_day && h == h0 ? m0 : 0; mi < 60; ++mi) {
          if (!e.minutes.test(static_cast<std::size_t>(mi))) continue;
          for (int s = 0; s < 60; ++s) {
            if (!e.seconds.test(static_cast<std::size_t>(s))) continue;
            LocalSeconds l = LocalSeconds{day.time_since_epoch()} + hours{h} + minutes{mi} + seconds{s};
            if (l <= l0) continue;
            auto sys = resolve(l);
            if (sys > start_tp) return Timestamp{std::chrono::time_point_cast<Timestamp::TimePoint::duration>(sys)};
          }
        }
      }
    }
    day += days{1};
  }
}

Timestamp next_run_after(std::string_view expr, const std::optional<std::string>& tz, Timestamp after) {
  const auto hour_later = Timestamp{after.time_point() + hours{1}};
  auto widened = widen(expr);
  auto parsed = parse(widened.text, widened.days);
  if (!parsed) {
    logger("base")->warn("Failed to parse cron expression '{}': {}", expr, parsed.error());
    return hour_later;
  }
  const date::time_zone* zone = nullptr;
  if (tz && !tz->empty() && *tz != "UTC") {
    zone = find_zone(*tz);
    if (!zone) logger("base")->warn("Invalid timezone '{}' in cron job, falling back to UTC", *tz);
  }
  auto next = next_after(*parsed, zone, Timestamp{after.time_point() + seconds{1}});
  return next ? *next : hour_later;
}

}  // namespace kestovan::base::cron
