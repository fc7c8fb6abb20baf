#include "kestovan/runtime/context/prompt_sections.hpp"

#include <gtest/gtest.h>

namespace ctx = kestovan::runtime::context;

TEST(CapStr, CountsCharactersNotBytes) {
  EXPECT_EQ(ctx::cap_str("abc", 3), "abc");
  EXPECT_EQ(ctx::cap_str("abcd", 3), "abc...");
  EXPECT_EQ(ctx::cap_str("\xC3\xA9\xC3\xA9\xC3\xA9", 3), "\xC3\xA9\xC3\xA9\xC3\xA9");
  EXPECT_EQ(ctx::cap_str("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3), "\xC3\xA9\xC3\xA9\xC3\xA9...");
}

TEST(ToolsSection, CategoriesAndHints) {
  struct Case {
    const char* name;
    const char* category;
    const char* hint;
  } cases[] = {
      {"file_read", "Files", "read file contents"},
      {"browser_click_text", "Browser", "click an element by its visible text (best for SPAs)"},
      {"workspace_actions_list", "Processes", "list named actions from kestovan.toml"},
      {"schedule_list", "Scheduling & channels", "list this agent\xE2\x80\x99s kernel scheduler jobs"},
      {"apply_patch", "Other", "edit files using *** Begin Patch / *** End Patch format"},
      {"mcp_resource_read", "MCP",
       "read MCP resource by URI (mcp_server + uri) e.g. plix://authoring-cheatsheet on server plix"},
      {"channel_send", "Other", ""},
      {"skill_pdf", "Skills", ""},
      {"skill", "Other", ""},
      {"mcp", "Other", ""},
      {"mcp_github_list", "MCP", ""},
      {"mcp_plix_plix_run", "MCP", "compile and run PLIX; pass adapters for http/fs/cache/sqlite when needed"},
      {"mcp_plix_plix_import_zapier", "MCP", "import a starter graph from the PLIX ecosystem"},
      {"mcp_plix_plix_other", "MCP", "PLIX MCP tool (validate strict before run when editing graphs)"},
      {"web_search", "Web", "search the web for information"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ctx::tool_category(c.name), c.category) << c.name;
    EXPECT_EQ(ctx::tool_hint(c.name), c.hint) << c.name;
  }
  EXPECT_EQ(ctx::mcp_plix_tool_hint("other"), "PLIX MCP toolchain");
}

TEST(ToolsSection, GroupsInByteOrder) {
  EXPECT_EQ(ctx::build_tools_section({}), "");
  EXPECT_EQ(ctx::build_tools_section({"file_read"}),
            "## Your Tools\nYou have access to these capabilities:\n\n**Files**: file_read (read file contents)");
  EXPECT_EQ(ctx::build_tools_section({"web_fetch", "channel_send", "agent_list", "file_read", "file_read"}),
            "## Your Tools\nYou have access to these capabilities:\n"
            "\n**Agents**: agent_list (list running agents)"
            "\n**Files**: file_read (read file contents), file_read (read file contents)"
            "\n**Other**: channel_send"
            "\n**Web**: web_fetch (fetch a URL and get its content as markdown)");
}

// The last list's section is kept: a list that changes between calls, in a name or only in
// its order, gets its own section, and the kept one never answers for another list.
TEST(ToolsSection, ChangedListReachesTheNextSection) {
  const std::vector<std::string> one = {"file_read", "web_fetch"};
  const std::vector<std::string> more = {"file_read", "web_fetch", "agent_list"};
  const std::vector<std::string> reordered = {"web_fetch", "file_read"};
  const std::string files = "\n**Files**: file_read (read file contents)";
  const std::string agents = "\n**Agents**: agent_list (list running agents)";
  const std::string first = ctx::build_tools_section(one);
  EXPECT_EQ(ctx::build_tools_section(one), first);
  EXPECT_EQ(first.find(agents), std::string::npos);
  const std::string grown = ctx::build_tools_section(more);
  EXPECT_NE(grown.find(agents), std::string::npos);
  EXPECT_NE(grown.find(files), std::string::npos);
  EXPECT_EQ(ctx::build_tools_section(one), first);
  EXPECT_EQ(ctx::build_tools_section(reordered), first);  // grouped by category, so the same text
  EXPECT_EQ(ctx::build_tools_section({"file_read"}),
            "## Your Tools\nYou have access to these capabilities:\n" + files);
}

TEST(ToolsSection, LargeMcpGroupCollapses) {
  std::vector<std::string> names;
  for (int i = 0; i < 24; ++i) names.push_back("mcp_x_t" + std::to_string(i));
  EXPECT_EQ(ctx::build_tools_section(names).find("MCP tool(s)"), std::string::npos);
  names.clear();
  for (int i = 0; i < 10; ++i) names.push_back("mcp_plix_plix_t" + std::to_string(i));
  for (int i = 0; i < 10; ++i) names.push_back("mcp_google_workspace_mcp_t" + std::to_string(i));
  for (int i = 0; i < 5; ++i) names.push_back("mcp_gh_t" + std::to_string(i));
  std::string s = ctx::build_tools_section(names);
  EXPECT_EQ(s,
            "## Your Tools\nYou have access to these capabilities:\n\n**MCP**: 25 MCP tool(s) \xE2\x80\x94 **full "
            "definitions are attached for native tool calling**.\n- PLIX (`mcp_plix_*`): 10\n- Google Workspace "
            "(`mcp_google_workspace_mcp_*`): 10\n- Other `mcp_*` namespaces: 5\nExamples: mcp_plix_plix_t0, "
            "mcp_plix_plix_t1, mcp_plix_plix_t2, mcp_plix_plix_t3, mcp_plix_plix_t4, mcp_plix_plix_t5, "
            "mcp_plix_plix_t6, mcp_plix_plix_t7 \xE2\x80\xA6");
  names.resize(20);
  for (int i = 0; i < 5; ++i) names.push_back("mcp_plix_plix_u" + std::to_string(i));
  EXPECT_EQ(ctx::build_tools_section(names).find("Other `mcp_*`"), std::string::npos);
}

TEST(MemorySection, GuidanceAndRecalledItems) {
  EXPECT_EQ(ctx::build_memory_section({}),
            "## Memory\n- When the user asks about something from a previous conversation, use memory_recall "
            "first.\n- Store important preferences, decisions, and context with memory_store for future use.");
  std::vector<std::pair<std::string, std::string>> items;
  items.push_back({"", "no label"});
  items.push_back({"long", std::string(501, 'y')});
  for (int i = 0; i < 5; ++i) items.push_back({"k" + std::to_string(i), "v"});
  std::string s = ctx::build_memory_section(items);
  EXPECT_NE(s.find("\n\nRecalled memories:\n- no label\n- [long] " + std::string(500, 'y') +
                   "...\n- [k0] v\n- [k1] "
                   "v\n- [k2] v\n"),
            std::string::npos);
  EXPECT_EQ(s.find("[k3]"), std::string::npos);
  EXPECT_TRUE(s.ends_with("\n"));
}

TEST(GraphMemorySections, MaskSelectsLists) {
  ctx::GraphMemorySections s;
  EXPECT_EQ(ctx::build_graph_memory_sections_masked(s, 255), "");
  s[3] = {"sky is blue", "grass is green"};
  s[0] = {"tried X"};
  EXPECT_EQ(ctx::build_graph_memory_sections_masked(s, 0), "");
  EXPECT_EQ(ctx::build_graph_memory_sections_masked(s, 8), "\n## KnownFacts\n- sky is blue\n- grass is green\n");
  EXPECT_EQ(ctx::build_graph_memory_sections_masked(s, 255),
            "\n\n## RecentAttempts\n- tried X\n\n## KnownFacts\n- sky is blue\n- grass is green\n");
}
