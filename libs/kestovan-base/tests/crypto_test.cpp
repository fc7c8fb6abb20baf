#include "kestovan/base/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestovan::base {
namespace {

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string input;
    std::string hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.input), c.hex) << c.input;
  auto digest = sha256("abc");
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[31], 0xad);
}

// Bytes are hashed as they are: an embedded NUL and non-ASCII text count.
TEST(Sha256, HexMatchesDigestBytes) {
  std::string input("a\0b\xc3\xa9", 5);
  auto digest = sha256(input);
  std::string hex = sha256_hex(input);
  ASSERT_EQ(hex.size(), 64u);
  for (std::size_t i = 0; i < digest.size(); ++i) EXPECT_EQ(std::stoi(hex.substr(i * 2, 2), nullptr, 16), digest[i]);
  EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex("ab"));
}

}  // namespace
}  // namespace kestovan::base
