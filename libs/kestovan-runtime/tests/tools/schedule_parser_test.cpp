#include "kestovan/runtime/tools/schedule_parser.hpp"

#include <gtest/gtest.h>

#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::tools {
namespace {

constexpr const char* kTry =
    ". Try: 'every 5 minutes', 'daily at 9am', 'weekdays at 6pm', or a cron expression like '0 */5 * * *'";

std::string unparsed(const std::string& t) { return "Could not parse schedule '" + t + "'" + kTry; }

struct ScheduleCase {
  const char* input;
  std::string cron;   // expected expression, or empty
  std::string error;  // expected error, or empty
};

TEST(ScheduleParser, PhrasesAndRawCron) {
  const ScheduleCase cases[] = {
      {"Every 15 Minutes", "*/15 * * * *", ""},
      {"  daily at 9am ", "0 9 * * *", ""},
      {"weekdays at 6pm", "0 18 * * 1-5", ""},
      {"weekends at 12am", "0 0 * * 0,6", ""},
      {"daily at 21:45", "0 21 * * *", ""},
      {"every 2 hours", "0 */2 * * *", ""},
      {"every  5 minutes", "*/5 * * * *", ""},
      {"0  9 * * 1-5", "0  9 * * 1-5", ""},
      {"99 * * * *", "99 * * * *", ""},
      {"every minute", "* * * * *", ""},
      {"every 1 minute", "* * * * *", ""},
      {"every 1 minutes", "*/1 * * * *", ""},
      {"every 1 hours", "0 */1 * * *", ""},
      {"every hour", "0 * * * *", ""},
      {"hourly", "0 * * * *", ""},
      {"every day", "0 0 * * *", ""},
      {"daily", "0 0 * * *", ""},
      {"every week", "0 0 * * 0", ""},
      {"weekly", "0 0 * * 0", ""},
      {"monthly", "0 0 1 * *", ""},
      {"every +5 minutes", "*/5 * * * *", ""},
      {"DAILY AT 9AM", "0 9 * * *", ""},
      {"daily at  9am", "0 9 * * *", ""},
      {"daily at 12pm", "0 12 * * *", ""},
      {"daily at 23", "0 23 * * *", ""},
      {"every 60 minutes", "", "Minutes must be 1-59, got 60"},
      {"every 0 minutes", "", "Minutes must be 1-59, got 0"},
      {"every 24 hours", "", "Hours must be 1-23, got 24"},
      {"every x minutes", "", "Invalid number in 'every x minutes'"},
      {"every -5 minutes", "", "Invalid number in 'every -5 minutes'"},
      {"every 99999999999 minutes", "", "Invalid number in 'every 99999999999 minutes'"},
      {"daily at 9:30 pm", "", "Invalid time: 9:30 pm"},
      {"daily at 0am", "", "Invalid hour: 0"},
      {"daily at 13pm", "", "Invalid hour: 13"},
      {"daily at 24:00", "", "Hour must be 0-23, got 24"},
      {"daily at :30", "", "Invalid time: :30"},
      {"Every Tuesday", "", unparsed("every tuesday")},
      {"every 5minutes", "", unparsed("every 5minutes")},
      {"every minutes", "", unparsed("every minutes")},
      {"every 2 days", "", unparsed("every 2 days")},
      {"every month", "", unparsed("every month")},
      {"daily at", "", unparsed("daily at")},
      {"daily  at 9am", "", unparsed("daily  at 9am")},
      {"0 9 * * mon", "", unparsed("0 9 * * mon")},
  };
  for (const auto& c : cases) {
    auto got = parse_schedule_to_cron(c.input);
    if (!c.cron.empty()) {
      ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error();
      EXPECT_EQ(*got, c.cron) << c.input;
    } else {
      ASSERT_FALSE(got.has_value()) << c.input << " gave " << *got;
      EXPECT_EQ(got.error(), c.error) << c.input;
    }
  }
}

TEST(ScheduleParser, TimesOfDay) {
  EXPECT_EQ(parse_time_to_hour("7:59").value(), 7u);
  EXPECT_EQ(parse_time_to_hour("7:").value(), 7u);
  EXPECT_EQ(parse_time_to_hour(" 05 ").value(), 5u);
  EXPECT_EQ(parse_time_to_hour("12AM").value(), 0u);
  EXPECT_EQ(parse_time_to_hour("11 pm").value(), 23u);
  EXPECT_EQ(parse_time_to_hour("noon").error(), "Invalid time: noon");
  EXPECT_EQ(parse_time_to_hour("").error(), "Invalid time: ");
  EXPECT_EQ(parse_time_to_hour("9:30pm").error(), "Invalid time: 9:30pm");
}

TEST(ScheduleParser, JobNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"Daily report: sales/ops", "Daily-report_-sales_ops"},
      {"Check\tinbox", "Check_inbox"},
      {"  ", "scheduled-job"},
      {"", "scheduled-job"},
      {"!!!", "___"},
      {"a  b", "a-b"},
      {"a - b", "a---b"},
      {"Überprüfung 数据", "Überprüfung-数据"},
      {"line\nbreak\u00a0nbsp", "line_break_nbsp"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_cron_job_name(in), want) << in;

  // 119 ASCII bytes and then a three-byte character: the cut at 120 bytes falls inside it.
  const std::string name = sanitize_cron_job_name(std::string(119, 'a') + "\u6570\u636e");
  EXPECT_EQ(name, std::string(119, 'a'));
  EXPECT_TRUE(base::utf8::is_valid(name));
  EXPECT_EQ(sanitize_cron_job_name(std::string(130, 'b')), std::string(120, 'b'));
}

}  // namespace
}  // namespace kestovan::runtime::tools
