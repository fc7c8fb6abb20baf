// The shared std::expected matchers: they match the right alternative only, and a mismatch
// explains what the result held instead of reading the wrong alternative.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "kestovan/base/value.hpp"
#include "support/expected.hpp"

namespace kestovan::test {
namespace {

using ::testing::DescribeMatcher;
using ::testing::Field;
using ::testing::Gt;
using ::testing::Matcher;
using ::testing::StartsWith;

using Result = std::expected<int, std::string>;

template <class T, class M>
std::string explain(const M& m, const T& v) {
  ::testing::StringMatchResultListener l;
  Matcher<const T&>(m).MatchAndExplain(v, &l);
  return l.str();
}

TEST(ExpectedMatchers, MatchOnlyTheirAlternative) {
  const Result value = 5, error = std::unexpected("boom");
  EXPECT_THAT(value, HoldsValue(5));
  EXPECT_THAT(value, HoldsValue(Gt(3)));
  EXPECT_THAT(value, HoldsValue());
  EXPECT_THAT(value, ::testing::Not(HoldsValue(4)));
  EXPECT_THAT(value, ::testing::Not(HoldsError()));
  EXPECT_THAT(error, HoldsError("boom"));
  EXPECT_THAT(error, HoldsError(StartsWith("bo")));
  EXPECT_THAT(error, ::testing::Not(HoldsValue()));
  EXPECT_THAT(error, ::testing::Not(HoldsError("other")));

  const std::expected<void, std::string> done, failed = std::unexpected("no");
  EXPECT_THAT(done, HoldsValue());
  EXPECT_THAT(failed, HoldsError("no"));
  EXPECT_THAT(failed, ::testing::Not(HoldsValue()));
}

TEST(ExpectedMatchers, ExplainWhatTheResultHeld) {
  EXPECT_EQ(explain(HoldsValue(5), Result(std::unexpected("boom"))), R"(which holds the error "boom")");
  EXPECT_EQ(explain(HoldsError(), Result(7)), "which holds the value 7");
  EXPECT_EQ(DescribeMatcher<const Result&>(HoldsValue(5)), "holds a value that is equal to 5");
  EXPECT_EQ(DescribeMatcher<const Result&>(HoldsError()), "holds an error that is anything");

  // Errors with a to_string() or a message are shown through it.
  std::expected<int, base::ParseError> bad = std::unexpected(base::ParseError{"bad input", {2, 3}});
  EXPECT_EQ(explain(HoldsValue(), bad), "which holds the error bad input at line 2 column 3");
  EXPECT_THAT(bad, HoldsError(Field(&base::ParseError::message, "bad input")));
}

}  // namespace
}  // namespace kestovan::test
