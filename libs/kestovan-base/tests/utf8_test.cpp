#include "kestovan/base/utf8.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace u = kestovan::base::utf8;

TEST(Utf8, TruncateNeverSplitsACharacter) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"hello", 10, "hello"},           {"hello", 3, "hel"},          {"h\xC3\xA9llo", 2, "h"},
      {"h\xC3\xA9llo", 3, "h\xC3\xA9"}, {"\xF0\x9F\x98\x80x", 3, ""}, {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(u::truncate(c.in, c.max), c.out) << c.in << " " << c.max;
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(u::is_valid("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  for (std::string bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF5\x80\x80\x80", "\xFF", "a\x80"})
    EXPECT_FALSE(u::is_valid(bad)) << bad;
  EXPECT_EQ(u::sanitize("a\xFF"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Utf8, FullUnicodeCaseMappingAndProperties) {
  EXPECT_EQ(u::to_lower("FULL \xC3\x89T\xC3\x89"), "full \xC3\xA9t\xC3\xA9");
  EXPECT_EQ(u::to_upper("stra\xC3\x9F"
                        "e"),
            "STRASSE");
  EXPECT_TRUE(u::is_whitespace(U'\u3000'));
  EXPECT_TRUE(u::is_whitespace(U'\u00A0'));
  EXPECT_FALSE(u::is_whitespace(U'\u200B'));
  EXPECT_TRUE(u::is_alphanumeric(U'\u00E9'));
  EXPECT_TRUE(u::is_alphanumeric(U'\u0663'));
  EXPECT_FALSE(u::is_alphanumeric(U'-'));
  EXPECT_EQ(u::trim("\xE3\x80\x80 hi\t\n"), "hi");
  EXPECT_EQ(u::char_count("h\xC3\xA9"), 2u);
  EXPECT_EQ(u::take_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
}

// ASCII is answered without ICU; the answers must be ICU's, and decoding the same bytes.
TEST(Utf8, AsciiPropertiesAndDecodingAgreeWithIcu) {
  for (char32_t cp = 0; cp < 0x80; ++cp) {
    const auto c = static_cast<UChar32>(cp);
    const auto type = u_charType(c);
    const bool number = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    EXPECT_EQ(u::is_whitespace(cp), static_cast<bool>(u_hasBinaryProperty(c, UCHAR_WHITE_SPACE))) << c;
    EXPECT_EQ(u::is_alphabetic(cp), static_cast<bool>(u_hasBinaryProperty(c, UCHAR_ALPHABETIC))) << c;
    EXPECT_EQ(u::is_alphanumeric(cp), u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || number) << c;
    const std::string one(1, static_cast<char>(cp));
    std::size_t pos = 0;
    EXPECT_EQ(u::decode(one, pos), cp);
    EXPECT_EQ(pos, 1u);
  }
  // Mixed text decodes one character at a time, and a broken byte becomes U+FFFD.
  const std::string mixed = "a\xC3\xA9\xFFz";
  std::size_t pos = 0;
  std::u32string out;
  while (pos < mixed.size()) out += u::decode(mixed, pos);
  EXPECT_EQ(out, U"a\u00E9\uFFFDz");
}

TEST(Utf8, CutsFromTheStartLandOnACharacterStart) {
  // "é" is two bytes, "😀" four.
  const std::string s = "a\xC3\xA9z\xF0\x9F\x98\x80";
  EXPECT_EQ(u::ceil_char_boundary(s, 0), 0u);
  EXPECT_EQ(u::ceil_char_boundary(s, 2), 3u);
  EXPECT_EQ(u::ceil_char_boundary(s, 5), 8u);
  EXPECT_EQ(u::ceil_char_boundary(s, 99), s.size());
  struct Case {
    std::size_t max;
    std::string out;
  } cases[] = {{99, s}, {8, s}, {6, "z\xF0\x9F\x98\x80"}, {5, "z\xF0\x9F\x98\x80"}, {4, "\xF0\x9F\x98\x80"},
               {3, ""}, {0, ""}};
  for (const auto& c : cases) EXPECT_EQ(u::truncate_start(s, c.max), c.out) << c.max;
}

TEST(Utf8, OneSidedTrimsAndTheWhitespaceSplitter) {
  EXPECT_EQ(u::trim_start("\xE3\x80\x80 hi \t"), "hi \t");
  EXPECT_EQ(u::trim_end("\xE3\x80\x80 hi \t\xC2\xA0"), "\xE3\x80\x80 hi");
  EXPECT_EQ(u::trim_start(" \n "), "");
  EXPECT_EQ(u::trim_end(""), "");
  struct Case {
    std::string in;
    std::vector<std::string_view> words;
  } cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"0 9  * *\t1-5", {"0", "9", "*", "*", "1-5"}},
      {"\xE3\x80\x80"
       "a\xC2\xA0"
       "b\xE3\x80\x80",
       {"a", "b"}},                                               // ideographic and no-break spaces
      {"\xC3\xA9t\xC3\xA9 \xFF", {"\xC3\xA9t\xC3\xA9", "\xFF"}},  // an invalid byte is a word character
  };
  for (const auto& c : cases) EXPECT_EQ(u::split_whitespace(c.in), c.words) << c.in;
}
