#pragma once
// Cron expressions: a seven-field grammar (second, minute, hour, day of month, month, day
// of week, year) evaluated in an IANA time zone from the system database.
//
//   auto e = base::cron::parse("0 30 9 * * MON-FRI *");
//   auto next = base::cron::next_after(*e, base::cron::find_zone("Europe/Berlin"), start);
//
// Fields: second 0-59, minute 0-59, hour 0-23, day of month 1-31, month 1-12 (or "jan".."dec",
// full names, any case), day of week 1-7 with 1 Sunday .. 7 Saturday (or "sun".."sat", "tues",
// "thurs", full names), year 1970-2100. An item is "*", a value or a range "a-b", optionally
// with a step "/n" (counted from the item's start to its end, the field's maximum for "*" and
// a single value); items are joined by commas. "?" means any value in the two day fields.
// "@daily" and "@hourly" stand for midnight each day and the start of each hour.
//
// Rules this evaluator settles:
// - A local time that a daylight-saving gap skips runs once, at the first instant after the
//   gap (the moment of the change); several skipped times of one gap give that one run.
// - A local time that a change back repeats runs at its first occurrence only.
// - When both day fields are restricted (neither begins with "*" nor is "?"), a day matches
//   when either field does, as crontab has it; otherwise both must match.
//
// Five-field crontab expressions (minute hour day-of-month month day-of-week) are widened
// with second 0 and any year; their day of week counts 0 or 7 Sunday, 1 Monday .. 6 Saturday.
// Six-field ones (with seconds) get any year and keep the seven-field numbering.

#include <bitset>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/base/time.hpp"

namespace date {
class time_zone;
}

namespace kestovan::base::cron {

inline constexpr int kMinYear = 1970;
inline constexpr int kMaxYear = 2100;

// How the day-of-week field counts: the seven-field table (1 Sunday .. 7 Saturday) or
// crontab's (0 and 7 Sunday, 1 Monday .. 6 Saturday). Names mean the same days in both.
enum class DayNumbering { Table, Crontab };

struct Expression {
  std::bitset<60> seconds;
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days_of_month;  // bits 1..31
  std::bitset<13> months;         // bits 1..12
  std::bitset<7> days_of_week;    // bit 0 Sunday .. 6 Saturday
  std::bitset<kMaxYear - kMinYear + 1> years;
  bool day_of_month_restricted = false;
  bool day_of_week_restricted = false;
};

// Parses one seven-field expression (or "@daily"/"@hourly"); the error names the fault.
std::expected<Expression, std::string> parse(std::string_view text, DayNumbering days = DayNumbering::Table);

// The text a stored expression is evaluated as: five fields become "0 {} *" around the
// trimmed text, six "{} *"; any other count is returned exactly as given. The numbering is
// the one its day-of-week field uses.
struct Widened {
  std::string text;
  DayNumbering days = DayNumbering::Table;
};
Widened widen(std::string_view expr);

// The zone of that name in the system database, or null when there is none.
const date::time_zone* find_zone(std::string_view name);

// The first whole second strictly later than `start` whose local time in `zone` (UTC when
// null) matches every field; nothing when none does up to the last allowed year.
std::optional<Timestamp> next_after(const Expression& e, const date::time_zone* zone, Timestamp start);

// A stored job's expression and zone evaluated after `after`: the search starts one second
// later. An expression that does not parse gives `after` plus one hour with a warning; an
// unknown zone gives the UTC result with a warning; no match gives `after` plus one hour.
Timestamp next_run_after(std::string_view expr, const std::optional<std::string>& tz, Timestamp after);

}  // namespace kestovan::base::cron
