#include "kestovan/base/json_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kestovan/base/json_depth.hpp"
#include "kestovan/base/value.hpp"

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
    EXPECT_EQ(base::emit_json(base::from_json_value(j)), strict);
  }
  nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(R"({"z":1,"a":{"y":[2],"b":"\u00e9"}})");
  EXPECT_EQ(base::compact_json(ordered), R"({"z":1,"a":{"y":[2],"b":"é"}})");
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

json nested_arrays(int depth) {
  json v = 1;
  for (int i = 1; i < depth; ++i) v = json::array({std::move(v)});
  return v;
}

TEST(JsonDepth, MeasuresWithoutRecursionAndStopsPastTheNodeLimit) {
  EXPECT_EQ(base::json_depth(json(7)), 1u);
  EXPECT_EQ(base::json_depth(json::array()), 1u);
  EXPECT_EQ(base::json_depth(json::parse(R"({"a":{"b":[1]}})")), 4u);
  EXPECT_EQ(base::json_depth(nested_arrays(100000)), 100000u);
  EXPECT_FALSE(base::json_too_deep(nested_arrays(static_cast<int>(base::kJsonDepthLimit))));
  EXPECT_TRUE(base::json_too_deep(nested_arrays(static_cast<int>(base::kJsonDepthLimit) + 1)));
  EXPECT_TRUE(base::json_too_deep(nested_arrays(49), 48));
  json wide = json::array();
  for (int i = 0; i < 9; ++i) wide.push_back(i);
  EXPECT_EQ(base::json_depth(wide, 10), 2u);  // ten values: within the limit
  wide.push_back(9);
  EXPECT_EQ(base::json_depth(wide, 10), std::nullopt);
  EXPECT_TRUE(base::json_too_deep(wide, 128, 10));
}

}  // namespace
