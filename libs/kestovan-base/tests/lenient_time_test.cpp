#include "kestovan/base/lenient_time.hpp"

#include <gtest/gtest.h>

namespace base = kestovan::base;

namespace {

TEST(LenientTimestamp, AcceptedFormsAreConvertedToUtc) {
  const std::pair<const char*, const char*> cases[] = {
      {"2026-03-01T10:30:00+01:00", "2026-03-01T09:30:00Z"},
      {"2026-03-01t10:30:00+0100", "2026-03-01T09:30:00Z"},
      {"2026-03-01 09:30:00utc", "2026-03-01T09:30:00Z"},
      {"2026-03-01T09:30:00UTC", "2026-03-01T09:30:00Z"},
      {"2026-03-01T09:30:00.25z", "2026-03-01T09:30:00.250Z"},
      {"2026-03-01T09:30:00.0000000019Z", "2026-03-01T09:30:00.000000001Z"},  // the tenth digit ignored
      {"2026-03-01T00:30:00-02:30", "2026-03-01T03:00:00Z"},
  };
  for (const auto& [text, want] : cases) {
    auto t = base::parse_lenient_timestamp(text);
    ASSERT_TRUE(t) << text << ": " << t.error();
    EXPECT_EQ(t->to_rfc3339(), want) << text;
  }
}

TEST(LenientTimestamp, FailuresCarryTheParsersTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"2026-03-01T09:30:00", "premature end of input"},  // no offset
      {"2026-03", "premature end of input"},
      {"2026-03-01T09:30:00.", "premature end of input"},
      {"2026/03/01T09:30:00Z", "input contains invalid characters"},
      {"2026-03-01T09:30:00EST", "input contains invalid characters"},
      {"2026-03-01T09:30:00Zx", "trailing input"},
      {"2026-13-01T09:30:00Z", "input is out of range"},
      {"2026-03-01T24:00:00Z", "input is out of range"},
      {"2026-03-01T09:30:00+24:00", "input is out of range"},
      {"2026-02-30T09:30:00Z", "no possible date and time matching input"},
  };
  for (const auto& [text, want] : cases) {
    auto t = base::parse_lenient_timestamp(text);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error(), want) << text;
  }
  base::Timestamp out;
  auto not_text = base::read_lenient_timestamp(base::Value::from_uint(5), out);
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().message, "invalid type: integer `5`, expected a formatted date and time string");
  std::optional<base::Timestamp> opt = base::Timestamp{};
  ASSERT_TRUE(base::read_opt_lenient_timestamp(base::Value::nil(), opt));
  EXPECT_FALSE(opt);
}

}  // namespace
