#include "kestovan/base/ascii.hpp"

#include <gtest/gtest.h>

namespace base = kestovan::base;

TEST(Ascii, TrimsLineProtocolWhiteSpaceOnly) {
  EXPECT_EQ(base::ascii_trim(" \t\r\n\f\vdata: x \r\n"), "data: x");
  EXPECT_EQ(base::ascii_trim_start("  x  "), "x  ");
  EXPECT_EQ(base::ascii_trim_end("  x  "), "  x");
  EXPECT_EQ(base::ascii_trim("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // no-break space is not ASCII
  EXPECT_EQ(base::ascii_trim(" \t "), "");
}
