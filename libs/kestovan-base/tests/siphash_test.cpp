#include "kestovan/base/siphash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestovan::base {
namespace {

TEST(SipHash, ReferenceVectors) {
  // SipHash-2-4 reference vectors (key 00..0f) check the shared round code; the rounds are
  // parameters, so SipHash-1-3 runs the same code.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  std::string msg;
  EXPECT_EQ(siphash(2, 4, k0, k1, msg), 0x726fdb47dd0e0e31ULL);
  for (int i = 0; i < 15; ++i) msg.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash(2, 4, k0, k1, msg), 0xa129ca6149be45e5ULL);
  // SipHash-1-3 of the empty input with zero keys.
  EXPECT_EQ(siphash13(""), 0xd1fba762150c532cULL);
}

}  // namespace
}  // namespace kestovan::base
