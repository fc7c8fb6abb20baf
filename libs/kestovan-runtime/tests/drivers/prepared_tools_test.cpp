#include "drivers/prepared_tools.hpp"

#include <gtest/gtest.h>

#include "kestovan/base/json_text.hpp"

namespace kestovan::runtime::drivers::detail {
namespace {

std::vector<types::ToolDefinition> one_tool_set(int n) {
  return {{"tool_" + std::to_string(n), "Tool number " + std::to_string(n),
           nlohmann::json{{"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}}}};
}

TEST(PreparedToolSets, TheSameSetIsWrittenOnceAndAChangedOneAnew) {
  const auto set = one_tool_set(1000);
  const auto first = prepared_tools(ToolWire::Anthropic, set);
  const auto again = prepared_tools(ToolWire::Anthropic, set);
  EXPECT_EQ(first.get(), again.get());
  EXPECT_EQ(*first, R"([{"name":"tool_1000","description":"Tool number 1000","input_schema":)"
                    R"({"properties":{"n":{"type":"integer"}},"type":"object"}}])");
  // Each wire format has its own text of the same set.
  EXPECT_NE(*prepared_tools(ToolWire::OpenAI, set), *first);

  // A changed description, schema or name is another set.
  auto described = set;
  described[0].description = "Changed";
  EXPECT_NE(prepared_tools(ToolWire::Anthropic, described).get(), first.get());
  EXPECT_NE(prepared_tools(ToolWire::Anthropic, described)->find("Changed"), std::string::npos);
  auto schema = set;
  schema[0].input_schema["properties"]["m"] = {{"type", "string"}};
  EXPECT_NE(prepared_tools(ToolWire::Anthropic, schema)->find("\"m\""), std::string::npos);
}

TEST(PreparedToolSets, TheCacheKeepsABoundedNumberOfSetsAndDropsTheOldest) {
  for (int i = 0; i < static_cast<int>(kPreparedToolSetCapacity) * 3; ++i)
    (void)prepared_tools(ToolWire::Gemini, one_tool_set(i));
  EXPECT_LE(prepared_tool_stats().sets, 3 * kPreparedToolSetCapacity);

  const auto newest = one_tool_set(static_cast<int>(kPreparedToolSetCapacity) * 3 - 1);
  auto before = prepared_tool_stats();
  (void)prepared_tools(ToolWire::Gemini, newest);
  EXPECT_EQ(prepared_tool_stats().hits, before.hits + 1);
  // The first set left long ago and is written again.
  before = prepared_tool_stats();
  (void)prepared_tools(ToolWire::Gemini, one_tool_set(0));
  EXPECT_EQ(prepared_tool_stats().misses, before.misses + 1);
}

// A shared list keeps its texts, per wire format, for every holder of it. A holder that
// changes it gets a copy of its own with no texts, and the other holders keep theirs.
TEST(PreparedToolSets, AListKeepsItsTextsAndAChangedCopyStartsAfresh) {
  const llm::ToolList list(one_tool_set(2000));
  const auto first = prepared_tools(ToolWire::OpenAI, list);
  auto before = prepared_tool_stats();
  const llm::ToolList holder = list;  // shares the list
  EXPECT_TRUE(holder.same_list(list));
  EXPECT_EQ(prepared_tools(ToolWire::OpenAI, holder).get(), first.get());
  EXPECT_EQ(prepared_tool_stats().hits, before.hits);
  EXPECT_EQ(prepared_tool_stats().misses, before.misses);
  EXPECT_EQ(*prepared_tools(ToolWire::Anthropic, list), *prepared_tools(ToolWire::Anthropic, one_tool_set(2000)));

  llm::ToolList grown = list;
  grown.push_back(one_tool_set(2001)[0]);
  EXPECT_FALSE(grown.same_list(list));
  EXPECT_EQ(list.size(), 1u);
  EXPECT_NE(prepared_tools(ToolWire::OpenAI, grown)->find("tool_2001"), std::string::npos);
  EXPECT_EQ(prepared_tools(ToolWire::OpenAI, list).get(), first.get());

  // The only holder changing its list in place drops the texts it had.
  llm::ToolList alone(one_tool_set(2002));
  (void)prepared_tools(ToolWire::OpenAI, alone);
  alone.push_back(one_tool_set(2003)[0]);
  EXPECT_NE(prepared_tools(ToolWire::OpenAI, alone)->find("tool_2003"), std::string::npos);
}

// The names kept with a list follow its content the same way as its texts.
TEST(PreparedToolSets, AListsNamesAreSharedAndFollowAChange) {
  using Names = std::vector<std::string>;
  EXPECT_TRUE(llm::ToolList().names()->empty());
  const llm::ToolList list(one_tool_set(3000));
  const auto first = list.names();
  EXPECT_EQ(*first, Names{"tool_3000"});
  const llm::ToolList holder = list;
  EXPECT_EQ(holder.names().get(), first.get());

  llm::ToolList grown = list;
  grown.push_back(one_tool_set(3001)[0]);
  EXPECT_EQ(*grown.names(), (Names{"tool_3000", "tool_3001"}));
  EXPECT_EQ(list.names().get(), first.get());

  llm::ToolList alone(one_tool_set(3002));
  EXPECT_EQ(*alone.names(), Names{"tool_3002"});
  alone.resize(0);
  EXPECT_TRUE(alone.names()->empty());
  alone.push_back(one_tool_set(3003)[0]);
  EXPECT_EQ(*alone.names(), Names{"tool_3003"});
}

TEST(PreparedToolSets, ABodyWrittenAroundThePreparedTextMatchesTheWholeBody) {
  nlohmann::ordered_json body = {{"model", "m"}, {"tools", nullptr}, {"stream", true}};
  const std::string tools = R"([{"name":"a"}])";
  nlohmann::ordered_json whole = body;
  whole["tools"] = nlohmann::ordered_json::parse(tools);
  EXPECT_EQ(compact_json_with(body, "tools", tools), base::compact_json(whole));
}

}  // namespace
}  // namespace kestovan::runtime::drivers::detail
