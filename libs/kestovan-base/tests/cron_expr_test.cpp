#include "kestovan/base/cron_expr.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/log_capture.hpp"

namespace kestovan::base::cron {
namespace {

using test::LogCapture;

Timestamp cron_ts(std::string_view text) {
  auto t = Timestamp::parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Timestamp{});
}

struct NextCase {
  const char* what;
  const char* expr;
  std::optional<std::string> tz;
  const char* after;
  const char* expected;
};

// 2026-01-01 is a Thursday; 2026-01-03 a Saturday, 01-04 a Sunday, 01-05 a Monday.
TEST(CronNextRun, MatchesTheFieldsInUtc) {
  const NextCase cases[] = {
      {"quarter hours", "*/15 * * * *", std::nullopt, "2026-01-01T10:07:30Z", "2026-01-01T10:15:00Z"},
      {"the search starts one second later", "*/15 * * * *", std::nullopt, "2026-01-01T10:14:59.5Z",
       "2026-01-01T10:30:00Z"},
      {"whole seconds after the start", "* * * * * ? *", std::nullopt, "2026-01-01T12:00:00.4Z",
       "2026-01-01T12:00:02Z"},
      {"trimmed before widening", "  0 8 * * *  ", std::nullopt, "2026-01-01T09:00:00Z", "2026-01-02T08:00:00Z"},
      {"crontab weekdays", "0 9 * * 1-5", std::nullopt, "2026-01-03T10:00:00Z", "2026-01-05T09:00:00Z"},
      {"crontab Sunday as 0", "0 18 * * 0", std::nullopt, "2026-01-01T10:00:00Z", "2026-01-04T18:00:00Z"},
      {"crontab Sunday as 7", "0 9 * * 7", std::nullopt, "2026-01-01T10:00:00Z", "2026-01-04T09:00:00Z"},
      {"crontab range up to 7 reaches Sunday", "0 9 * * 5-7", std::nullopt, "2026-01-03T10:00:00Z",
       "2026-01-04T09:00:00Z"},
      {"crontab range up to 7 starts on Friday", "0 9 * * 5-7", std::nullopt, "2026-01-01T10:00:00Z",
       "2026-01-02T09:00:00Z"},
      {"crontab weekend", "0 9 * * 0,6", std::nullopt, "2026-01-01T10:00:00Z", "2026-01-03T09:00:00Z"},
      {"day name in crontab form", "0 9 * * MON", std::nullopt, "2026-01-01T10:00:00Z", "2026-01-05T09:00:00Z"},
      {"six fields: table numbering", "30 0 9 * * 2", std::nullopt, "2026-01-01T10:00:00Z", "2026-01-05T09:00:30Z"},
      {"seven fields with a year", "0 0 9 * * 2 2030", std::nullopt, "2026-01-01T10:00:00Z", "2030-01-07T09:00:00Z"},
      {"day names and question mark", "0 0 12 ? * wednesday *", std::nullopt, "2026-01-01T10:00:00Z",
       "2026-01-07T12:00:00Z"},
      {"month names in any case", "0 0 12 1 JUL,feb ? *", std::nullopt, "2026-01-01T10:00:00Z", "2026-02-01T12:00:00Z"},
      {"step from a single value", "0 10/20 * * * ? *", std::nullopt, "2026-01-01T10:31:00Z", "2026-01-01T10:50:00Z"},
      {"step over a range", "0 5-10/2 * * * ? *", std::nullopt, "2026-01-01T10:07:00Z", "2026-01-01T10:09:00Z"},
      {"both day fields restricted: either matches (Friday)", "0 12 13 * 5", std::nullopt, "2026-01-01T13:00:00Z",
       "2026-01-02T12:00:00Z"},
      {"both day fields restricted: either matches (13th)", "0 12 13 * 5", std::nullopt, "2026-01-10T00:00:00Z",
       "2026-01-13T12:00:00Z"},
      {"a starred day of week leaves the day of month alone", "0 12 13 * */2", std::nullopt, "2026-01-10T00:00:00Z",
       "2026-01-13T12:00:00Z"},
      {"@daily", "@daily", std::nullopt, "2026-01-01T10:00:00Z", "2026-01-02T00:00:00Z"},
      {"@hourly", "@hourly", std::nullopt, "2026-01-01T10:00:00Z", "2026-01-01T11:00:00Z"},
      {"leap day", "0 0 29 2 *", std::nullopt, "2026-01-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"empty zone is UTC", "0 8 * * *", std::string(""), "2026-01-01T09:00:00Z", "2026-01-02T08:00:00Z"},
      {"UTC by name", "0 8 * * *", std::string("UTC"), "2026-01-01T09:00:00Z", "2026-01-02T08:00:00Z"},
      // Never matching: the fallback is one hour after `after`.
      {"a past year", "0 0 0 * * ? 1999", std::nullopt, "2026-01-01T10:00:00Z", "2026-01-01T11:00:00Z"},
      {"31 February", "0 0 31 2 *", std::nullopt, "2026-01-01T10:00:00Z", "2026-01-01T11:00:00Z"},
      {"30 February in six fields", "0 0 0 30 2 ?", std::nullopt, "2026-01-01T10:00:00Z", "2026-01-01T11:00:00Z"},
  };
  LogCapture logs("base");
  for (const auto& c : cases) {
    EXPECT_EQ(next_run_after(c.expr, c.tz, cron_ts(c.after)).to_rfc3339(), cron_ts(c.expected).to_rfc3339()) << c.what;
  }
  EXPECT_EQ(logs.count("warning"), 0u) << logs.text();
}

TEST(CronNextRun, RefusedExpressionsFallDueInAnHourWithAWarning) {
  const char* refused[] = {
      "* * * *",             // four fields
      "61 * * * *",          // minute out of range
      "",                    // empty
      "*/0 * * * *",         // step zero
      "0 0 12 ? * 8 *",      // day of week past 7 in table numbering
      "0 0 12 ? * 0 *",      // 0 is not a day in table numbering
      "0 0 12 * * 8",        // nor in six fields
      "0 9 * * 8",           // crontab stops at 7
      "0 ? * * * * *",       // "?" outside the day fields
      "0 jan * * * ? *",     // a name outside month and day of week
      "0 0 0 * * ? 2101",    // past the last year
      "0 0 0 * * ? 1969",    // before the first
      "0 0 0 0 * ? *",       // day of month 0
      "0 0 0 * 13 ? *",      // month 13
      "0 0 24 * * ? *",      // hour 24
      "0 0 0 * * funday *",  // unknown day name
      "0 0 5-2 * * ? *",     // backwards range
      "0 0 0 ,1 * ? *",      // empty item
      "0 0 0 * * ? * *",     // eight fields
      "@weekly",             // only @daily and @hourly
  };
  const auto after = cron_ts("2026-01-01T10:00:00Z");
  for (const char* expr : refused) {
    LogCapture logs("base");
    EXPECT_EQ(next_run_after(expr, std::nullopt, after), cron_ts("2026-01-01T11:00:00Z")) << expr;
    EXPECT_TRUE(logs.has(std::string("warning Failed to parse cron expression '") + expr + "': ")) << logs.text();
  }
  auto zero = parse("0 */0 * * * ? *");
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error(), "range step cannot be zero");
}

TEST(CronNextRun, UnknownZonesFallBackToUtcWithAWarning) {
  for (const char* tz : {"utc", "Mars/Olympus_Mons", "../../etc/passwd", "Europe/berlin"}) {
    LogCapture logs("base");
    EXPECT_EQ(next_run_after("0 8 * * *", std::string(tz), cron_ts("2026-01-01T09:00:00Z")),
              cron_ts("2026-01-02T08:00:00Z"))
        << tz;
    EXPECT_TRUE(logs.has(std::string("warning Invalid timezone '") + tz + "' in cron job, falling back to UTC"))
        << logs.text();
  }
}

TEST(CronNextRun, FollowsTheZonesAcrossTheirChanges) {
  const std::string berlin = "Europe/Berlin";
  const std::string new_york = "America/New_York";
  const std::string lord_howe = "Australia/Lord_Howe";
  const std::string apia = "Pacific/Apia";
  const NextCase cases[] = {
      {"Berlin winter, same day", "0 8 * * *", berlin, "2026-01-15T06:30:00Z", "2026-01-15T07:00:00Z"},
      {"Berlin winter, next day", "0 8 * * *", berlin, "2026-01-15T07:30:00Z", "2026-01-16T07:00:00Z"},
      {"Berlin summer", "0 8 * * *", berlin, "2026-07-15T07:30:00Z", "2026-07-16T06:00:00Z"},
      {"Berlin: a skipped time runs at the change", "30 2 * * *", berlin, "2026-03-28T12:00:00Z",
       "2026-03-29T01:00:00Z"},
      {"Berlin: and normally the day after", "30 2 * * *", berlin, "2026-03-29T01:00:00Z", "2026-03-30T00:30:00Z"},
      {"Berlin: the gap's times run once", "*/15 * * * *", berlin, "2026-03-29T00:50:00Z", "2026-03-29T01:00:00Z"},
      {"Berlin: not again after the gap", "*/15 * * * *", berlin, "2026-03-29T01:00:00Z", "2026-03-29T01:15:00Z"},
      {"Berlin: a repeated time runs at its first occurrence", "30 2 * * *", berlin, "2026-10-24T12:00:00Z",
       "2026-10-25T00:30:00Z"},
      {"Berlin: not at its second", "30 2 * * *", berlin, "2026-10-25T00:30:00Z", "2026-10-26T01:30:00Z"},
      {"Berlin: the repeated hour is passed over", "*/15 * * * *", berlin, "2026-10-25T00:50:00Z",
       "2026-10-25T02:00:00Z"},
      {"New York winter", "0 9 * * *", new_york, "2026-03-07T00:00:00Z", "2026-03-07T14:00:00Z"},
      {"New York summer", "0 9 * * *", new_york, "2026-03-08T00:00:00Z", "2026-03-08T13:00:00Z"},
      {"New York: skipped 02:30", "30 2 * * *", new_york, "2026-03-07T12:00:00Z", "2026-03-08T07:00:00Z"},
      {"New York: repeated 01:30, first", "30 1 * * *", new_york, "2026-10-31T12:00:00Z", "2026-11-01T05:30:00Z"},
      {"New York: repeated 01:30, not second", "30 1 * * *", new_york, "2026-11-01T05:30:00Z", "2026-11-02T06:30:00Z"},
      {"Lord Howe's half-hour offset", "0 12 * * *", lord_howe, "2026-01-09T12:00:00Z", "2026-01-10T01:00:00Z"},
      {"Lord Howe standard time", "0 12 * * *", lord_howe, "2026-06-09T12:00:00Z", "2026-06-10T01:30:00Z"},
      {"Lord Howe: half an hour skipped", "15 2 * * *", lord_howe, "2026-10-03T00:00:00Z", "2026-10-03T15:30:00Z"},
      {"Lord Howe: half an hour repeated, first", "45 1 * * *", lord_howe, "2026-04-04T00:00:00Z",
       "2026-04-04T14:45:00Z"},
      {"Lord Howe: half an hour repeated, not second", "45 1 * * *", lord_howe, "2026-04-04T14:45:00Z",
       "2026-04-05T15:15:00Z"},
      {"Apia before the skipped day", "0 12 * * *", apia, "2011-12-29T12:00:00Z", "2011-12-29T22:00:00Z"},
      {"Apia: the skipped day's noon runs at the change", "0 12 * * *", apia, "2011-12-29T22:00:00Z",
       "2011-12-30T10:00:00Z"},
      {"Apia after the skipped day", "0 12 * * *", apia, "2011-12-30T10:00:00Z", "2011-12-30T22:00:00Z"},
      {"Apia: a day of month that never came", "0 12 30 12 *", apia, "2011-12-01T00:00:00Z", "2011-12-30T10:00:00Z"},
  };
  LogCapture logs("base");
  for (const auto& c : cases) {
    EXPECT_EQ(next_run_after(c.expr, c.tz, cron_ts(c.after)).to_rfc3339(), cron_ts(c.expected).to_rfc3339()) << c.what;
  }
  EXPECT_EQ(logs.count("warning"), 0u) << logs.text();
}

TEST(CronNextRun, WideningByFieldCount) {
  EXPECT_EQ(widen(" 0 8 * * * ").text, "0 0 8 * * * *");
  EXPECT_EQ(widen(" 0 8 * * * ").days, DayNumbering::Crontab);
  EXPECT_EQ(widen("5 0 8 * * 2").text, "5 0 8 * * 2 *");
  EXPECT_EQ(widen("5 0 8 * * 2").days, DayNumbering::Table);
  EXPECT_EQ(widen(" 0 0 8 * * 2 2030").text, " 0 0 8 * * 2 2030");
  EXPECT_EQ(widen(" @daily ").text, " @daily ");
}

}  // namespace
}  // namespace kestovan::base::cron
