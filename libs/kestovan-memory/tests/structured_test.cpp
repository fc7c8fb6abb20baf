#include "kestovan/memory/structured.hpp"

#include <gtest/gtest.h>

#include "kestovan/memory/json_value_depth.hpp"
#include "memory_fixture.hpp"
#include "support/expected.hpp"

namespace kestovan::memory {
namespace {

class StructuredStoreTest : public testing::SubstrateTest {
 protected:
  StructuredStore& kv() { return substrate->structured(); }
  types::AgentId agent = types::AgentId::generate();
};

TEST_F(StructuredStoreTest, SetGetVersionsAndOrder) {
  EXPECT_FALSE(*kv().get(agent, "missing"));
  ASSERT_TRUE(kv().set(agent, "b", "text"));
  EXPECT_EQ(text("SELECT CAST(value AS TEXT) || '|' || version FROM kv_store"), "\"text\"|1");
  ASSERT_TRUE(kv().set(agent, "b", nlohmann::json{{"n", 2}}));
  EXPECT_EQ(text("SELECT CAST(value AS TEXT) || '|' || version FROM kv_store"), "{\"n\":2}|2");
  EXPECT_EQ(**kv().get(agent, "b"), (nlohmann::json{{"n", 2}}));
  ASSERT_TRUE(kv().set(agent, "a", 1));
  ASSERT_TRUE(kv().set(agent, "B", nullptr));
  ASSERT_TRUE(kv().set(types::AgentId::generate(), "z", 1));
  auto list = kv().list_kv(agent);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].first, "B");
  EXPECT_EQ((*list)[1].first, "a");
  EXPECT_EQ((*list)[2].first, "b");
  ASSERT_TRUE(kv().remove(agent, "a"));
  ASSERT_TRUE(kv().remove(agent, "a"));
  EXPECT_THAT(kv().list_kv(agent), test::HoldsValue(::testing::SizeIs(2u)));
  EXPECT_THAT(kv().list_kv(types::AgentId::generate()), test::HoldsValue(::testing::IsEmpty()));
}

TEST_F(StructuredStoreTest, MalformedStoredValues) {
  const std::string a = agent.to_string();
  exec("INSERT INTO kv_store VALUES ('" + a + "', 'hello', CAST('hello' AS BLOB), 1, 'now')");
  exec("INSERT INTO kv_store VALUES ('" + a + "', 'binary', X'FFFE', 1, 'now')");
  // Nested far past any sane depth: must come back as an error, not a crashed stack.
  exec("INSERT INTO kv_store VALUES ('" + a +
       "', 'deep', CAST(replace(hex(zeroblob(200000)), '00', '[') AS BLOB), 1, 'now')");
  auto hello = kv().get(agent, "hello");
  ASSERT_FALSE(hello);
  EXPECT_EQ(hello.error().kind(), types::DuskwellError::Kind::Serialization);
  auto deep = kv().get(agent, "deep");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind(), types::DuskwellError::Kind::Serialization);
  auto list = kv().list_kv(agent);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].first, "binary");
  EXPECT_EQ((*list)[0].second, nullptr);
  EXPECT_TRUE((*list)[1].second.is_string());  // the deep text, as text
  EXPECT_EQ((*list)[2].second, "hello");
}

TEST_F(StructuredStoreTest, RemovingAnAgentKeepsItsKeyValues) {
  ASSERT_TRUE(kv().set(agent, "k", 1));
  auto s = substrate->sessions().create_session(agent);
  ASSERT_TRUE(s);
  exec("INSERT INTO agents (id, name, manifest, state, created_at, updated_at) VALUES ('" + agent.to_string() +
       "', 'a', X'80', '\"running\"', 'now', 'now')");
  ASSERT_TRUE(substrate->remove_agent(agent));
  ASSERT_TRUE(substrate->remove_agent(agent));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agents"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_THAT(kv().list_kv(agent), test::HoldsValue(::testing::SizeIs(1u)));
}

nlohmann::json nested_arrays(int depth) {
  nlohmann::json v = 1;
  for (int i = 1; i < depth; ++i) v = nlohmann::json::array({std::move(v)});
  return v;
}

TEST(JsonValueDepth, ValueAndRawMeasures) {
  using namespace json_value_depth;
  struct Case {
    const char* text;
    std::uint64_t value_depth;
    std::uint64_t raw_depth;
  };
  for (const auto& c : {Case{"7", 1, 0}, Case{"[]", 1, 1}, Case{"[1]", 2, 1}, Case{"[[]]", 2, 2},
                        Case{R"({"a":{"b":1}})", 3, 2}, Case{"[[[]]]", 3, 3}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_value_max_depth(nlohmann::json::parse(c.text)), c.value_depth);
    EXPECT_EQ(raw_json_bracket_nesting_depth(c.text), c.raw_depth);
  }
  EXPECT_EQ(raw_json_bracket_nesting_depth(R"({"a":"[[[["})"), 1u);
  EXPECT_EQ(raw_json_bracket_nesting_depth(R"(["\"[["])"), 1u);
  EXPECT_EQ(raw_json_bracket_nesting_depth("]]]["), 1u);
}

TEST(JsonValueDepth, CloneReplacesTooDeepOrTooLargeValues) {
  using namespace json_value_depth;
  EXPECT_EQ(clone_json_value_within_depth_limit(nested_arrays(48)), nested_arrays(48));
  EXPECT_EQ(clone_json_value_within_depth_limit(nested_arrays(49)).dump(),
            R"({"max_depth_allowed":48,"truncation":"json_depth_exceeded"})");
  nlohmann::json wide = nlohmann::json::array();
  for (int i = 0; i < 99999; ++i) wide.push_back(i);
  EXPECT_EQ(json_value_max_depth(wide), 2u);
  wide.push_back(0);
  EXPECT_EQ(json_value_max_depth(wide), 49u);
  EXPECT_EQ(clone_json_value_within_depth_limit(wide), depth_exceeded_marker());
  // A very deep value is measured without recursion.
  EXPECT_EQ(json_value_max_depth(nested_arrays(50000)), 50000u);
  EXPECT_EQ(clone_json_value_within_depth_limit(nested_arrays(50000)), depth_exceeded_marker());
}

}  // namespace
}  // namespace kestovan::memory
