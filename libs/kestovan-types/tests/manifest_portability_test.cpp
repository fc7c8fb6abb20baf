// A manifest accepted in one of its forms (agent.toml, the stored MessagePack copy, JSON
// through the API) can be written in the others and read back; what could not be is
// refused on reading, naming the field.
#include <gtest/gtest.h>

#include <filesystem>

#include "kestovan/base/file.hpp"
#include "kestovan/types/agent.hpp"

namespace kestovan::types {
namespace {

std::string portability_fixture(const char* name) {
  return base::read_file(std::filesystem::path(KESTOVAN_TEST_DATA_DIR) / "fixtures" / name).value_or("");
}

base::Bytes portability_bytes(const char* name) {
  std::string s = portability_fixture(name);
  return base::Bytes(s.begin(), s.end());
}

TEST(ManifestPortability, ValuesNoOtherFormCouldHoldAreRefusedByField) {
  struct Case {
    const char* fixture;
    std::string message;
    std::string path;
  } cases[] = {
      {"metadata-invalid-utf8.bin", "invalid value: string \"\xEF\xBF\xBD\", expected a string", "metadata.k"},
      {"temperature-nan.bin", "invalid value: floating point `NaN`, expected a finite f32", "model.temperature"},
      {"u64-above-i64.bin", "invalid value: integer `18446744073709551615`, expected u64 at most 9223372036854775807",
       "resources.max_memory_bytes"},
  };
  for (const auto& c : cases) {
    auto m = base::from_msgpack<AgentManifest>(portability_bytes(c.fixture));
    ASSERT_FALSE(m) << c.fixture;
    EXPECT_EQ(m.error().message, c.message) << c.fixture;
    EXPECT_EQ(m.error().key_path(), c.path) << c.fixture;
  }
  auto toml = base::from_toml<AgentManifest>(portability_fixture("temperature-nan.toml"));
  ASSERT_FALSE(toml);
  EXPECT_EQ(
      toml.error().to_string(),
      "invalid value: floating point `NaN`, expected a finite f32 for key `model.temperature` at line 2 column 15");
  auto json = base::from_json<AgentManifest>(R"({"resources":{"max_cost_per_day_usd":1e999}})");
  EXPECT_FALSE(json);  // JSON itself has no infinity
  auto big = base::from_json<AgentManifest>(R"({"metadata":{"n":18446744073709551615}})");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().key_path(), "metadata.n");
}

TEST(ManifestPortability, DeepMetadataTravelsThroughEveryForm) {
  auto m = base::from_toml<AgentManifest>(portability_fixture("metadata-depth-130.toml"));
  ASSERT_TRUE(m) << m.error().to_string();
  auto from_json = base::from_json<AgentManifest>(base::to_json(*m));
  ASSERT_TRUE(from_json) << from_json.error().to_string();
  EXPECT_EQ(*from_json, *m);
  auto from_msgpack = base::from_msgpack<AgentManifest>(base::to_msgpack(*m));
  ASSERT_TRUE(from_msgpack) << from_msgpack.error().to_string();
  EXPECT_EQ(*from_msgpack, *m);
  auto toml = base::to_toml(*m);
  ASSERT_TRUE(toml) << toml.error();
  auto from_toml = base::from_toml<AgentManifest>(*toml);
  ASSERT_TRUE(from_toml) << from_toml.error().to_string();
  EXPECT_EQ(*from_toml, *m);
}

}  // namespace
}  // namespace kestovan::types
