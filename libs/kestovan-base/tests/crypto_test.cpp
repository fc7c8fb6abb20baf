#include "kestovan/base/crypto.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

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

// Against Debian's b3sum (the reference implementation's tool) over lengths at every block,
// chunk and tree edge, and the published empty-input digest.
TEST(Blake3, MatchesB3sumAtEveryBlockAndChunkEdge) {
  EXPECT_EQ(blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  ASSERT_EQ(std::system("command -v b3sum >/dev/null"), 0) << "b3sum is missing: run scripts/bootstrap";
  kestovan::test::TempDir dir;
  for (std::size_t len :
       {0UL,    1UL,    63UL,   64UL,   65UL,   127UL,  128UL,  1023UL, 1024UL,  1025UL,  2047UL,   2048UL,   2049UL,
        3072UL, 3073UL, 4096UL, 4097UL, 5120UL, 7169UL, 8192UL, 8193UL, 16384UL, 31745UL, 102400UL, 1048577UL}) {
    std::string data(len, '\0');
    for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<char>(i % 251);
    const auto path = dir.path() / "input";
    std::ofstream(path, std::ios::binary) << data;
    std::string expected;
    {
      FILE* out = ::popen(("b3sum --no-names '" + path.string() + "'").c_str(), "r");
      ASSERT_NE(out, nullptr);
      char buf[128];
      while (std::fgets(buf, sizeof buf, out)) expected += buf;
      ASSERT_EQ(::pclose(out), 0);
    }
    EXPECT_EQ(blake3_hex(data) + "\n", expected) << len;
    const auto digest = blake3(data);
    EXPECT_EQ(static_cast<unsigned>(digest[0]), std::stoul(expected.substr(0, 2), nullptr, 16)) << len;
  }
}

TEST(Hmac, Rfc4231Vectors) {
  EXPECT_EQ(hmac_sha256_hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key is a valid key.
  EXPECT_EQ(hmac_sha256_hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(SecretCompare, EqualLengthAndEqualBytes) {
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  EXPECT_FALSE(constant_time_equals("abc", "abcd"));
  EXPECT_FALSE(constant_time_equals("", "a"));
}

TEST(RandomHex, LengthAndFreshness) {
  auto a = random_hex(32), b = random_hex(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(random_hex(0), "");
}

TEST(Base64, RoundTripsAndRefusesNonCanonicalText) {
  for (std::string bytes :
       {std::string(), std::string("A"), std::string("ab"), std::string("abc"), std::string("\0\xff\x10z", 4)}) {
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
  }
  EXPECT_EQ(base64_encode("Man"), "TWFu");
  EXPECT_EQ(base64_decode("QQ=="), "A");
  for (const char* bad : {"QR==", "QQ=", "QQ===", "Q===", "QQ==QQ==", "QQ\n=", "QQ-_"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Ed25519, VerifiesTheRfc8032VectorAndNamesEachFailure) {
  // RFC 8032, 7.1, test 1: the empty message.
  auto key = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = from_hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
      "4655141438e7a100b");
  std::vector<std::uint8_t> empty;
  EXPECT_TRUE(ed25519_verify(key, empty, sig).has_value());

  std::vector<std::uint8_t> other{'x'};
  auto wrong = ed25519_verify(key, other, sig);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().starts_with("signature verification failed: ")) << wrong.error();

  EXPECT_EQ(ed25519_verify(std::span(key).first(31), empty, sig).error(),
            "invalid public key length (expected 32 bytes)");
  EXPECT_EQ(ed25519_verify(key, empty, std::span(sig).first(63)).error(),
            "invalid signature length (expected 64 bytes)");
  std::vector<std::uint8_t> off(32, 0xFF);
  off[0] = 0xED;
  off[31] = 0x7F;
  EXPECT_EQ(ed25519_verify(off, empty, sig).error(),
            "invalid public key: cannot decompress Edwards point: y coordinate out of range");
}

}  // namespace
}  // namespace kestovan::base
