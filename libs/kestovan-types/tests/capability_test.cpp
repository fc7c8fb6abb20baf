#include "kestovan/types/capability.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace kt = kestovan::types;
using kt::Capability;
using nlohmann::json;

namespace {

TEST(CapabilityTest, GlobMatches) {
  struct Case {
    const char* pattern;
    const char* value;
    bool match;
  };
  const Case cases[] = {
      {"*", "", true},
      {"", "", true},
      {"", "x", false},
      {"/tmp/*", "/tmp/a/b", true},
      {"/tmp/*", "/tmpx", false},
      {"*.log", "a.log", true},
      {"*.log", ".log", true},
      {"a*c", "abc", true},
      {"a*c", "ac", true},
      {"a*c", "a", false},
      {"a*c", "abcd", false},
      {"a*b*c", "axb*c", true},
      {"a*b*c", "axbyc", false},
      {"File*", "file.txt", false},
      {"**x", "a*x", true},
      {"exact", "exact", true},
  };
  for (const auto& c : cases) EXPECT_EQ(kt::glob_matches(c.pattern, c.value), c.match) << c.pattern << " / " << c.value;
}

TEST(CapabilityTest, Matching) {
  struct Case {
    Capability granted;
    Capability required;
    bool covered;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {Capability::ToolAll(), Capability::ToolInvoke("anything"), true},
      {Capability::ToolAll(), Capability::ToolAll(), false},
      {Capability::ToolAll(), Capability::ShellExec("ls"), false},
      {Capability::ToolInvoke("*"), Capability::ToolInvoke("file_read"), true},
      {Capability::ToolInvoke("file_*"), Capability::ToolInvoke("file_read"), false},
      {Capability::ToolInvoke("file_read"), Capability::ToolInvoke("file_read"), true},
      {Capability::LlmMaxTokens(1000), Capability::LlmMaxTokens(1000), true},
      {Capability::LlmMaxTokens(1000), Capability::LlmMaxTokens(999), true},
      {Capability::LlmMaxTokens(1000), Capability::LlmMaxTokens(1001), false},
      {Capability::NetListen(8080), Capability::NetListen(8080), true},
      {Capability::NetListen(8080), Capability::NetListen(8081), false},
      {Capability::FileRead("/data/*"), Capability::FileRead("/data/x"), true},
      {Capability::FileRead("/data/*"), Capability::FileWrite("/data/x"), false},
      {Capability::NetConnect("*.example.com"), Capability::NetConnect("api.example.com"), true},
      {Capability::EconSpend(5.0), Capability::EconSpend(5.0), true},
      {Capability::EconSpend(5.0), Capability::EconSpend(5.5), false},
      {Capability::EconSpend(nan), Capability::EconSpend(1.0), false},
      {Capability::EconSpend(5.0), Capability::EconSpend(nan), false},
      {Capability::AgentSpawn(), Capability::AgentSpawn(), true},
      {Capability::AgentSpawn(), Capability::XwpDiscover(), false},
      {Capability::EconEarn(), Capability::EconEarn(), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kt::capability_matches(c.granted, c.required), c.covered)
        << kt::capability_kind_name(c.granted.kind) << " vs " << kt::capability_kind_name(c.required.kind);
  }
}

TEST(CapabilityTest, RequirementsArray) {
  json arr = json::parse(R"([" file_read ", "TOOL_ALL", "*", "  ", {"agent_spawn": true},
                             {"shell_exec": "ls", "tool_invoke": "web_fetch"},
                             {"tool_invoke": 5, "memory_read": "notes/*"},
                             {"agent_spawn": "yes", "xwp_discover": true}])");
  std::vector<json> elements(arr.begin(), arr.end());
  auto caps = kt::parse_capability_requirements_array(elements);
  ASSERT_TRUE(caps) << caps.error();
  const std::vector<Capability> want = {Capability::ToolInvoke("file_read"), Capability::AgentSpawn(),
                                        Capability::ToolInvoke("web_fetch"), Capability::MemoryRead("notes/*"),
                                        Capability::XwpDiscover()};
  EXPECT_EQ(*caps, want);

  EXPECT_EQ(kt::parse_capability_requirements_array({}).value(), std::vector<Capability>{});

  const std::string object_msg =
      "capability object needs one of: tool_invoke, tool_all, memory_read, memory_write, net_connect, "
      "shell_exec, agent_message, xwp_connect, agent_spawn, xwp_discover";
  const std::string kind_msg = "required_capabilities entries must be strings or objects";
  const std::pair<json, std::string> bad[] = {
      {json::parse(R"(["ok", {"agent_spawn": false}])"), object_msg},
      {json::parse(R"([{"tool_all": "true"}])"), object_msg},
      {json::parse(R"([{}])"), object_msg},
      {json::parse(R"(["ok", 3])"), kind_msg},
      {json::parse(R"([null])"), kind_msg},
      {json::parse(R"([[]])"), kind_msg},
  };
  for (const auto& [input, message] : bad) {
    std::vector<json> els(input.begin(), input.end());
    auto r = kt::parse_capability_requirements_array(els);
    ASSERT_FALSE(r) << input.dump();
    EXPECT_EQ(r.error(), message) << input.dump();
  }
}

}  // namespace
