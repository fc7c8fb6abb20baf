#include "kestovan/base/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

namespace kestovan::base {
namespace {

// A library logger with a sink that keeps each message's text alone.
struct CapturedLogger {
  std::ostringstream out;
  std::shared_ptr<spdlog::logger> log;

  explicit CapturedLogger(std::string_view name) : log(logger(name)) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out);
    sink->set_pattern("%v");
    log->sinks() = {sink};
    log->set_level(spdlog::level::trace);
  }
  std::string take() {
    std::string s = out.str();
    out.str({});
    return s;
  }
};

// Messages are formatted by the shared fmt library's core: every kind of argument and every
// width, precision and fill the code logs with comes out as fmt writes it.
TEST(LogTest, MessagesFormatEveryArgumentKind) {
  CapturedLogger c("log-test-kinds");
  std::string name = "agent-1";
  std::string_view view = "view";
  c.log->info("session saved agent={} messages={} view={}", name, 42, view);
  EXPECT_EQ(c.take(), "session saved agent=agent-1 messages=42 view=view\n");

  c.log->warn("neg={} big={} min={}", -7, std::numeric_limits<std::uint64_t>::max(),
              std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(c.take(), "neg=-7 big=18446744073709551615 min=-9223372036854775808\n");

  c.log->debug("f={} d={} fixed={:.2f} e={} flag={} ch={}", 0.7f, 0.1, 3.14159, 1e20, true, 'x');
  EXPECT_EQ(c.take(), "f=0.7 d=0.1 fixed=3.14 e=1e+20 flag=true ch=x\n");

  c.log->error("[{:>5}] [{:<4}] {:x} {:#06b} {:+d}", "ab", 1, 255u, 5, 3);
  EXPECT_EQ(c.take(), "[   ab] [1   ] ff 0b0101 +3\n");
}

// A format the arguments do not fit is reported to the logger's error handler (the exception
// comes from the shared library) and the caller carries on.
TEST(LogTest, BadRuntimeFormatGoesToTheErrorHandler) {
  CapturedLogger c("log-test-errors");
  std::string reported;
  c.log->set_error_handler([&](const std::string& msg) { reported = msg; });
  EXPECT_NO_THROW(c.log->info(fmt::runtime("count={:d}"), std::string("not a number")));
  EXPECT_FALSE(reported.empty());
  EXPECT_EQ(c.take(), "");
  c.log->info("after={}", 1);
  EXPECT_EQ(c.take(), "after=1\n");
}

}  // namespace
}  // namespace kestovan::base
