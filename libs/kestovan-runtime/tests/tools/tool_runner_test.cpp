#include "kestovan/runtime/tools/tool_runner.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace kestovan::runtime::tools {
namespace {

using nlohmann::json;

json serialise(const std::vector<types::ToolDefinition>& tools) {
  json out = json::array();
  for (const auto& t : tools)
    out.push_back({{"name", t.name}, {"description", t.description}, {"input_schema", t.input_schema}});
  return out;
}

const types::ToolDefinition& find(const std::vector<types::ToolDefinition>& tools, std::string_view name) {
  for (const auto& t : tools)
    if (t.name == name) return t;
  throw std::runtime_error("no tool " + std::string(name));
}

TEST(BuiltinToolTable, MatchesTheGoldenFile) {
  std::ifstream in(std::string(KESTOVAN_TEST_DATA_DIR) + "/tools/builtin_tools.golden.json");
  ASSERT_TRUE(in) << "golden file missing";
  std::stringstream golden;
  golden << in.rdbuf();
  const json expected = json::parse(golden.str());
  const json actual = serialise(builtin_tool_definitions());
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_EQ(actual[i], expected[i]) << "position " << i + 1;
  EXPECT_EQ(actual.dump(2) + "\n", golden.str());
}

// Keys a schema may use anywhere: no defaults, bounds, formats or references.
void check_schema_keys(const json& node, const std::string& where) {
  static const std::set<std::string> allowed = {"type",     "description",         "enum", "items", "properties",
                                                "required", "additionalProperties"};
  ASSERT_TRUE(node.is_object()) << where;
  for (const auto& [key, value] : node.items()) {
    EXPECT_TRUE(allowed.contains(key)) << where << " has " << key;
    if (key == "properties")
      for (const auto& [name, member] : value.items()) check_schema_keys(member, where + "." + name);
    if (key == "items") {
      EXPECT_EQ(value.size(), 1u) << where << " items carry only a type";
    }
    if (key == "enum") {
      for (const auto& v : value) EXPECT_TRUE(v.is_string()) << where;
    }
    if (key == "required") {
      for (const auto& r : value) EXPECT_TRUE(node.at("properties").contains(r)) << where << " requires " << r;
    }
  }
}

TEST(BuiltinToolTable, StructureOfNamesAndSchemas) {
  const auto tools = builtin_tool_definitions();
  ASSERT_EQ(tools.size(), kBuiltinToolCount);
  std::set<std::string> names;
  int required_filled = 0, additional_false = 0, neither = 0, no_args = 0;
  std::vector<std::string> required_empty;
  for (const auto& t : tools) {
    names.insert(t.name);
    EXPECT_EQ(t.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos) << t.name;
    EXPECT_FALSE(t.description.empty()) << t.name;
    const auto& s = t.input_schema;
    check_schema_keys(s, t.name);
    EXPECT_EQ(s.at("type"), "object") << t.name;
    EXPECT_LE(s.size(), 3u) << t.name;
    if (s.at("properties").empty()) ++no_args;
    if (s.contains("required")) {
      if (s["required"].empty()) {
        required_empty.push_back(t.name);
      } else {
        ++required_filled;
      }
    } else if (s.contains("additionalProperties")) {
      EXPECT_EQ(s["additionalProperties"], false) << t.name;
      ++additional_false;
    } else {
      ++neither;
    }
  }
  EXPECT_EQ(names.size(), kBuiltinToolCount);
  EXPECT_EQ(required_filled, 68);
  EXPECT_EQ(required_empty, (std::vector<std::string>{"schedule_delete", "system_time"}));
  EXPECT_EQ(additional_false, 2);
  EXPECT_EQ(neither, 26);
  EXPECT_EQ(no_args, 18);
  EXPECT_EQ(tools.front().name, "file_read");
  EXPECT_EQ(tools[9].name, "shell_exec");
  EXPECT_EQ(tools[75].name, "docker_exec");
  EXPECT_EQ(tools.back().name, "mcp_resource_read");
}

TEST(BuiltinToolTable, SerialisedFormsKeepRequiredOrderAndSortKeys) {
  const auto tools = builtin_tool_definitions();
  EXPECT_EQ(find(tools, "file_write").input_schema.dump(),
            R"({"properties":{"content":{"description":"The content to write","type":"string"},)"
            R"("path":{"description":"The file path to write to","type":"string"}},)"
            R"("required":["path","content"],"type":"object"})");
  EXPECT_EQ(find(tools, "agent_list").input_schema.dump(), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(find(tools, "system_time").input_schema.dump(), R"({"properties":{},"required":[],"type":"object"})");
  EXPECT_EQ(find(tools, "hermes_a2a_status").input_schema.dump(),
            R"({"additionalProperties":false,"properties":{},"type":"object"})");
  EXPECT_EQ(find(tools, "workspace_action_set").input_schema["required"], json::array({"action", "script"}));
  EXPECT_EQ(find(tools, "agent_delegate").input_schema["properties"]["required_capabilities"]["items"]["type"],
            json::array({"string", "object"}));
  // Defaults stand only in the descriptions.
  const auto& timeout = find(tools, "shell_exec").input_schema["properties"]["timeout_seconds"];
  EXPECT_FALSE(timeout.contains("default"));
  EXPECT_TRUE(timeout["description"].get<std::string>().starts_with("Timeout in seconds (default: 30, max: 300)."));
}

TEST(BuiltinToolTable, EveryCallBuildsAnIndependentList) {
  auto first = builtin_tool_definitions();
  const auto second = builtin_tool_definitions();
  EXPECT_EQ(first, second);
  first[0].description = "changed";
  first[0].input_schema["properties"].clear();
  first.pop_back();
  EXPECT_EQ(second.size(), kBuiltinToolCount);
  EXPECT_EQ(builtin_tool_definitions(), second);
  EXPECT_NE(second[0].description, "changed");
}

}  // namespace
}  // namespace kestovan::runtime::tools
