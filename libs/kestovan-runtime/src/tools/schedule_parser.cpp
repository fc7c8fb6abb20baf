// Schedules in plain words. Every phrase fires at minute 0 except the minute-based ones; ranges
// of raw cron text are left to the cron validation at job creation.

#include "kestovan/runtime/tools/schedule_parser.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::tools {

namespace {

// An optional '+', then ASCII digits only, within 32 bits.
std::optional<std::uint32_t> strict_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::string normalized(std::string_view s) { return base::utf8::to_lower(base::utf8::trim(s)); }

bool is_raw_cron(std::string_view t) {
  const auto fields = base::utf8::split_whitespace(t);
  if (fields.size() != 5) return false;
  for (auto f : fields)
    for (char c : f)
      if (!((c >= '0' && c <= '9') || c == '*' || c == '/' || c == ',' || c == '-')) return false;
  return true;
}

std::string parse_failure(std::string_view t) {
  return fmt::format(
      "Could not parse schedule '{}'. Try: 'every 5 minutes', 'daily at 9am', 'weekdays at 6pm', or a cron "
      "expression like '0 */5 * * *'",
      t);
}

std::expected<std::string, std::string> every(std::string_view t, std::string_view r) {
  if (r == "minute" || r == "1 minute") return "* * * * *";
  if (r == "hour" || r == "1 hour") return "0 * * * *";
  if (r == "week" || r == "1 week") return "0 0 * * 0";
  if (r == "day" || r == "1 day") return "0 0 * * *";
  constexpr std::string_view kMinutes = " minutes";
  constexpr std::string_view kHours = " hours";
  const bool minutes = r.ends_with(kMinutes);
  if (!minutes && !r.ends_with(kHours)) return std::unexpected(parse_failure(t));
  const auto head = r.substr(0, r.size() - (minutes ? kMinutes.size() : kHours.size()));
  const auto n = strict_u32(base::utf8::trim(head));
  if (!n) return std::unexpected(fmt::format("Invalid number in '{}'", t));
  if (minutes) {
    if (*n >= 1 && *n <= 59) return fmt::format("*/{} * * * *", *n);
    return std::unexpected(fmt::format("Minutes must be 1-59, got {}", *n));
  }
  if (*n >= 1 && *n <= 23) return fmt::format("0 */{} * * *", *n);
  return std::unexpected(fmt::format("Hours must be 1-23, got {}", *n));
}

}  // namespace

std::expected<std::uint32_t, std::string> parse_time_to_hour(std::string_view time) {
  const std::string u = normalized(time);
  const std::string_view v = u;
  const auto invalid = [&] { return std::unexpected(fmt::format("Invalid time: {}", u)); };
  const bool am = v.ends_with("am");
  if (am || v.ends_with("pm")) {
    const auto n = strict_u32(base::utf8::trim(v.substr(0, v.size() - 2)));
    if (!n) return invalid();
    if (*n == 12) return am ? 0u : 12u;
    if (*n >= 1 && *n <= 11) return am ? *n : *n + 12;
    return std::unexpected(fmt::format("Invalid hour: {}", *n));
  }
  const auto colon = v.find(':');
  const auto n = strict_u32(colon == std::string_view::npos ? v : base::utf8::trim(v.substr(0, colon)));
  if (!n) return invalid();
  if (*n <= 23) return *n;
  return std::unexpected(fmt::format("Hour must be 0-23, got {}", *n));
}

std::expected<std::string, std::string> parse_schedule_to_cron(std::string_view schedule) {
  const std::string t = normalized(schedule);
  const std::string_view v = t;
  if (is_raw_cron(v)) return t;
  if (v.starts_with("every ")) return every(v, v.substr(6));
  struct AtPhrase {
    std::string_view prefix;
    std::string_view days;
  };
  for (const AtPhrase& p :
       {AtPhrase{"daily at ", "* * *"}, AtPhrase{"weekdays at ", "* * 1-5"}, AtPhrase{"weekends at ", "* * 0,6"}}) {
    if (!v.starts_with(p.prefix)) continue;
    auto hour = parse_time_to_hour(v.substr(p.prefix.size()));
    if (!hour) return std::unexpected(std::move(hour.error()));
    return fmt::format("0 {} {}", *hour, p.days);
  }
  if (v == "daily") return "0 0 * * *";
  if (v == "hourly") return "0 * * * *";
  if (v == "weekly") return "0 0 * * 0";
  if (v == "monthly") return "0 0 1 * *";
  return std::unexpected(parse_failure(t));
}

std::string sanitize_cron_job_name(std::string_view description) {
  std::string mapped;
  mapped.reserve(description.size());
  for (std::size_t pos = 0; pos < description.size();) {
    const std::size_t start = pos;
    const char32_t cp = base::utf8::decode(description, pos);
    if (cp == U' ' || cp == U'-' || cp == U'_' || base::utf8::is_alphanumeric(cp))
      mapped.append(description.substr(start, pos - start));
    else
      mapped.push_back('_');
  }
  std::string name;
  std::size_t i = 0;
  while (i < mapped.size()) {
    while (i < mapped.size() && mapped[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < mapped.size() && mapped[i] != ' ') ++i;
    if (i > start) {
      if (!name.empty()) name.push_back('-');
      name.append(mapped, start, i - start);
    }
  }
  if (name.empty()) return "scheduled-job";
  return std::string(base::utf8::truncate(name, 120));
}

}  // namespace kestovan::runtime::tools
