#include "kestovan/base/json_text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "kestovan/base/value.hpp"
#include "support/random_json.hpp"

namespace base = kestovan::base;
using nlohmann::json;

namespace {

// The writers the one writer replaced: the strict one (stores, size estimates and loop
// signatures) and the record layer's own emitter give the same bytes for every valid value.
TEST(CompactJson, SameBytesAsTheWritersItReplaced) {
  const json values[] = {
      json::parse(R"({"b":1,"a":[true,false,null],"c":{"z":"\u00e9\u20ac\ud83d\ude00","y":""}})"),
      json::parse(R"([0,-1,18446744073709551615,-9223372036854775808,1.5,2.0,1e300,0.1,-0.0])"),
      json("quote \" backslash \\ slash / tab \t newline \n nul \u0000 del \u007f bell \u0007"),
      json::parse(R"({"nested":[[[{"deep":[1,{"x":[]}]}]]],"empty":{}})"),
      json(3.141592653589793),
      json(),
  };
  for (const auto& j : values) {
    const std::string strict = j.dump();
    EXPECT_EQ(base::compact_json(j), strict);
    EXPECT_EQ(base::emit_json(base::from_json_value(j)).value(), strict);
  }
  nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(R"({"z":1,"a":{"y":[2],"b":"\u00e9"}})");
  EXPECT_EQ(base::compact_json(ordered), R"({"z":1,"a":{"y":[2],"b":"é"}})");
}

// Random values of every kind, both object orders, invalid and non-ASCII text, float and
// integer extremes, binary: the writer gives nlohmann's own bytes (with invalid text replaced).
TEST(CompactJson, SameBytesAsNlohmannForRandomValues) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 3000; ++i) {
    const json j = kestovan::test::random_json<json>(rng, 4);
    ASSERT_EQ(base::compact_json(j), j.dump(-1, ' ', false, json::error_handler_t::replace));
    const auto o = kestovan::test::random_json<nlohmann::ordered_json>(rng, 4);
    ASSERT_EQ(base::compact_json(o), o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
}

// Plain text is passed over eight bytes at a time: a byte that needs escaping, or text above
// ASCII (valid or not), is still seen wherever it falls in or across those words.
TEST(CompactJson, SpecialBytesAtEveryOffset) {
  for (const std::string special :
       {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xff", "\xc3"}) {
    for (std::size_t at = 0; at <= 19; ++at) {
      std::string text(19, 'a');
      text.insert(at, special);
      const json j(text);
      ASSERT_EQ(base::compact_json(j), j.dump(-1, ' ', false, json::error_handler_t::replace)) << at;
    }
  }
}

// The counted size is the written text's size for every kind of value, escapes, the integer
// extremes, floats, non-ASCII and invalid text included.
TEST(CompactJson, CountedSizeIsTheWrittenSize) {
  const json values[] = {
      json::parse(R"({"b":1,"a":[true,false,null],"c":{"z":"\u00e9\u20ac\ud83d\ude00","y":""}})"),
      json::parse(R"([0,-1,9,10,-10,18446744073709551615,-9223372036854775808,9223372036854775807,1.5,1e300,-0.0])"),
      json("quote \" backslash \\ slash / tab \t newline \n nul \u0000 del \u007f bell \u0007 \b \f \r \u001f"),
      json::parse(R"({"nested":[[[{"deep":[1,{"x":[]}]}]]],"empty":{},"\n key":"v"})"),
      json({{"k", std::string("a\xFF"
                              "b")},
            {std::string("\xC3"), 1}}),
      json(std::string("nul \0 inside", 13)),
      json::binary({1, 2, 3}),
      json::array(),
      json::object(),
      json(),
  };
  for (const auto& j : values)
    EXPECT_EQ(base::compact_json_size(j), base::compact_json(j).size())
        << j.dump(-1, ' ', true, json::error_handler_t::replace);
}

// Where the strict writer threw (and its callers answered "" or an error), invalid bytes
// become U+FFFD: a request or a row still goes out, as valid UTF-8.
TEST(CompactJson, InvalidUtf8BecomesTheReplacementCharacter) {
  json bad = {{"k", std::string("a\xFF"
                                "b")}};
  EXPECT_THROW((void)bad.dump(), json::type_error);
  EXPECT_EQ(base::compact_json(bad),
            "{\"k\":\"a\xEF\xBF\xBD"
            "b\"}");
}

}  // namespace
