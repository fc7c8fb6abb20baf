#include "kestovan/types/tool_profile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace kestovan::types {
namespace {

using Strings = std::vector<std::string>;

TEST(ToolProfileTest, ListsHaveTheirFixedSizes) {
  struct Case {
    ToolProfile profile;
    std::size_t count;
  };
  for (const auto& c : std::vector<Case>{{ToolProfile::Minimal, 13},
                                         {ToolProfile::Coding, 25},
                                         {ToolProfile::Research, 24},
                                         {ToolProfile::Messaging, 21},
                                         {ToolProfile::Automation, 26},
                                         {ToolProfile::Full, 1},
                                         {ToolProfile::Custom, 1}}) {
    auto tools = profile_tools(c.profile);
    EXPECT_EQ(tools.size(), c.count) << base::enum_to_string(c.profile);
    std::set<std::string> unique(tools.begin(), tools.end());
    EXPECT_EQ(unique.size(), tools.size()) << base::enum_to_string(c.profile);
  }
  EXPECT_EQ(profile_tools(ToolProfile::Minimal)[7], "browser_*");
  EXPECT_EQ(profile_tools(ToolProfile::Full), Strings{"*"});
  EXPECT_EQ(profile_tools(ToolProfile::Custom), Strings{"*"});

  auto has = [](ToolProfile p, const std::string& t) {
    auto l = profile_tools(p);
    return std::find(l.begin(), l.end(), t) != l.end();
  };
  EXPECT_TRUE(has(ToolProfile::Coding, "web_fetch"));
  EXPECT_FALSE(has(ToolProfile::Coding, "web_search"));
  EXPECT_FALSE(has(ToolProfile::Research, "memory_store"));
  EXPECT_TRUE(has(ToolProfile::Messaging, "memory_recall"));
  EXPECT_TRUE(has(ToolProfile::Minimal, "file_write"));
  EXPECT_FALSE(has(ToolProfile::Minimal, "shell_exec"));
}

TEST(ToolProfileTest, ImpliedCapabilities) {
  struct Case {
    ToolProfile profile;
    Strings network, memory_read;
    bool agent;
    Strings shell;
  };
  const Strings star{"*"}, self{"self.*"}, none{};
  for (const auto& c : std::vector<Case>{
           {ToolProfile::Minimal, none, self, false, none},
           {ToolProfile::Coding, star, self, true, star},
           {ToolProfile::Research, star, self, true, none},
           {ToolProfile::Messaging, none, star, true, none},
           {ToolProfile::Automation, star, star, true, star},
           {ToolProfile::Full, star, star, true, star},
       }) {
    auto caps = profile_implied_capabilities(c.profile);
    auto name = base::enum_to_string(c.profile);
    EXPECT_EQ(caps.network, c.network) << name;
    EXPECT_EQ(caps.tools, profile_tools(c.profile)) << name;
    EXPECT_EQ(caps.memory_read, c.memory_read) << name;
    EXPECT_EQ(caps.memory_write, self) << name;
    EXPECT_EQ(caps.agent_spawn, c.agent) << name;
    EXPECT_EQ(caps.agent_message, c.agent ? star : none) << name;
    EXPECT_EQ(caps.shell, c.shell) << name;
    EXPECT_FALSE(caps.xwp_discover);
    EXPECT_TRUE(caps.xwp_connect.empty());
  }
  EXPECT_EQ(profile_implied_capabilities(ToolProfile::Custom), profile_implied_capabilities(ToolProfile::Full));
}

TEST(ToolProfileTest, ReadingNamesAndIndices) {
  EXPECT_EQ(base::from_json<ToolProfile>("\"coding\"").value(), ToolProfile::Coding);
  auto capital = base::from_json<ToolProfile>("\"Coding\"");
  ASSERT_FALSE(capital);
  EXPECT_EQ(capital.error().message,
            "unknown variant `Coding`, expected one of `minimal`, `coding`, `research`, `messaging`, `automation`, "
            "`full`, `custom`");
  EXPECT_EQ(base::from_value<ToolProfile>(base::Value::from_uint(3)).value(), ToolProfile::Messaging);
  auto past = base::from_value<ToolProfile>(base::Value::from_uint(7));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message, "invalid value: integer `7`, expected variant index 0 <= i < 7");
  EXPECT_EQ(base::to_json(ToolProfile::Automation), "\"automation\"");
}

std::vector<ToolDefinition> defs(std::initializer_list<const char*> names) {
  std::vector<ToolDefinition> out;
  for (const char* n : names) out.push_back({n, std::string("does ") + n, nlohmann::json::object()});
  return out;
}

Strings names_of(const std::vector<ToolDefinition>& tools) {
  Strings out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

TEST(ToolProfileTest, ModeFiltering) {
  struct Case {
    AgentMode mode;
    std::vector<ToolDefinition> input;
    Strings expected;
  };
  for (const auto& c : std::vector<Case>{
           {AgentMode::Assist,
            defs({"file_read", "shell_exec", "web_search", "File_List"}),
            {"file_read", "web_search"}},
           {AgentMode::Assist,
            defs({"agent_list", "memory_recall", "file_*", "web_fetch", "file_list", "memory_store"}),
            {"agent_list", "memory_recall", "web_fetch", "file_list"}},
           {AgentMode::Assist, {}, {}},
           {AgentMode::Observe, defs({"file_read", "web_search"}), {}},
           {AgentMode::Observe, {}, {}},
           {AgentMode::Full,
            defs({"shell_exec", "shell_exec", "file_read"}),
            {"shell_exec", "shell_exec", "file_read"}},
       }) {
    auto out = filter_tools(c.mode, c.input);
    EXPECT_EQ(names_of(out), c.expected) << base::enum_to_string(c.mode);
  }
  auto full_in = defs({"a", "b"});
  EXPECT_EQ(filter_tools(AgentMode::Full, full_in), full_in);  // descriptions and schemas kept
}

}  // namespace
}  // namespace kestovan::types
