#include "kestovan/base/json_depth.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace base = kestovan::base;
using nlohmann::json;

namespace {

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
