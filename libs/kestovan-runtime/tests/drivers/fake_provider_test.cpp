// The fake provider reads a request's top-level flags by stepping over its containers; brackets,
// quotes and escapes inside them must not end the step early or late.

#include <gtest/gtest.h>

#include <string>

#include "support/fake_provider.hpp"

namespace kestovan::test {
namespace {

using nlohmann::json;

TEST(FakeProviderRequest, TopLevelScalarsStepOverContainers) {
  struct Case {
    std::string text;
    json expected;
  };
  const Case cases[] = {
      {R"({"model":"m","stream":true})", {{"model", "m"}, {"stream", true}}},
      {R"( { "messages" : [ {"content":"a ] } \" [ {"} ], "stream" : false , "n" : -1.5e2 } )",
       {{"stream", false}, {"n", -150.0}}},
      {R"({"tools":[{"f":{"d":"}}]]{{"}},[]],"model":"x\"y","stream":null})", {{"model", "x\"y"}, {"stream", nullptr}}},
      {R"({"a":{"b":"\\"},"stream":true})", {{"stream", true}}},
      {R"({"k":["x\\\"]}"],"m\"":"\\\\","stream":true})", {{"m\"", "\\\\"}, {"stream", true}}},
      {R"({"model":"a","model":"b"})", {{"model", "b"}}},
      {R"({})", json::object()},
      {R"({"model":"m"} trailing)", nullptr},
      {R"({"messages":[1,2)", nullptr},
      {R"({"stream":tru})", nullptr},
      {R"({"model":"m",})", nullptr},
      {R"(["model"])", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(top_level_scalars(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace kestovan::test
