#include "kestovan/types/tool_compat.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kt = kestovan::types;

namespace {

TEST(ToolCompatTest, AliasTable) {
  struct Row {
    const char* target;
    std::vector<const char*> names;
  };
  const Row rows[] = {
      {"file_read", {"Read", "read", "fsRead", "fs-read", "fs_read", "readFile", "read_file"}},
      {"file_write", {"Edit", "edit", "Write", "write", "fsWrite", "fs-write", "fs_write", "writeFile", "write_file"}},
      {"file_list",
       {"ls", "Glob", "glob", "Grep", "grep", "fsList", "fs-list", "fs_list", "list_dir", "listFiles", "list_files"}},
      {"shell_exec",
       {"run", "Bash", "bash", "exec", "shell", "fs-exec", "execute", "runCommand", "run_command", "execute_command"}},
      {"web_fetch", {"WebFetch", "fetch_url", "web_fetch"}},
      {"web_search", {"WebSearch", "web_search"}},
      {"browser_navigate", {"browser_navigate"}},
      {"browser_click_text", {"click_text", "browser_clickText"}},
      {"browser_fill", {"fill_field", "fill_form_field", "browser_fillField"}},
      {"browser_snapshot", {"browser_a11y", "browser_accessibilitySnapshot"}},
      {"agent_list", {"agent_list", "agents_list", "sessions_list"}},
      {"agent_send", {"agent_message", "sessions_send", "sessions_spawn"}},
      {"memory_store", {"memory_store", "memory_save"}},
      {"memory_recall", {"memory_recall", "memory_search"}},
      {"git_snapshot", {"take_snapshot"}},
      {"git_rollback", {"rollback_snapshot"}},
      {"mission_dispatch", {"dispatch_mission"}},
      {"mission_handoff_record", {"handoff_record", "record_handoff"}},
      {"mission_assertion_check", {"assertion_check", "check_assertion"}},
      {"mcp_plix_plix_run", {"plix_run", "plix-run"}},
      {"mcp_plix_plix_compile", {"plix_compile", "plix-compile"}},
      {"mcp_plix_plix_validate", {"plix_validate", "plix-validate"}},
      {"mcp_plix_plix_ir_diff", {"plix_ir_diff", "plix-ir-diff"}},
      {"mcp_plix_plix_get_started", {"plix_get_started", "plix-get-started"}},
      {"mcp_plix_plix_capabilities", {"plix_capabilities", "plix-capabilities"}},
      {"mcp_plix_plix_step_examples", {"plix_step_examples", "plix-step-examples"}},
      {"mcp_plix_plix_list_ecosystem", {"plix_list_ecosystem", "plix-list-ecosystem"}},
      {"mcp_plix_plix_security_report", {"plix_security_report", "plix-security-report"}},
      {"mcp_plix_plix_adapter_contract", {"plix_adapter_contract", "plix-adapter-contract"}},
      {"mcp_plix_plix_wizard_checkpoint", {"plix_wizard_checkpoint", "plix-wizard-checkpoint"}},
      {"mcp_plix_plix_ptc_signature_check", {"plix_ptc_signature_check", "plix-ptc-signature-check"}},
  };
  std::size_t count = 0;
  for (const auto& row : rows) {
    for (const char* name : row.names) {
      ++count;
      EXPECT_EQ(kt::map_tool_name(name), std::optional<std::string_view>(row.target)) << name;
    }
  }
  EXPECT_EQ(count, 91u);
  for (const char* none : {"READ", "Shell", "Exec", "plix_ir-diff", "apply_patch", "Read ", ""}) {
    EXPECT_EQ(kt::map_tool_name(none), std::nullopt) << none;
  }
}

TEST(ToolCompatTest, NormalizeToolName) {
  const std::pair<const char*, const char*> cases[] = {
      {"Read", "file_read"},
      {"read_file", "file_read"},
      {"fs_read", "file_read"},
      {"READ", "READ"},
      {"file_read", "file_read"},
      {"sessions_spawn", "agent_send"},
      {"plix-compile", "mcp_plix_plix_compile"},
      {"apply_patch", "apply_patch"},
      {"file_read ", "file_read "},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(kt::normalize_tool_name(in), out) << in;
}

TEST(ToolCompatTest, KnownNames) {
  auto known = kt::known_duskwell_tools();
  EXPECT_EQ(known.size(), 83u);
  EXPECT_EQ(std::set<std::string_view>(known.begin(), known.end()).size(), 83u);
  EXPECT_TRUE(kt::is_known_duskwell_tool("shell_exec"));
  EXPECT_FALSE(kt::is_known_duskwell_tool("mcp_plix_plix_run"));
  EXPECT_FALSE(kt::is_known_duskwell_tool("apply_patch"));
  EXPECT_FALSE(kt::is_known_duskwell_tool("Shell_exec"));
}

TEST(ToolCompatTest, FilterPatterns) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"  Browser_*\t", "browser_click", true},
      {"*", "", true},
      {"x*", "", false},
      {"a*c", "ac", true},
      {"a*a", "a", false},
      {"ab*bc", "abc", false},
      {"a*b*c", "axbxc", true},
      {"a*b*c", "acb", false},
      {"*d*", "abc", false},
      {"**", "anything", true},
      {"file_read", "FILE_READ", true},
      {"", "", true},
      {"", "x", false},
      {"a**b", "ab", true},
      {"*_exec", "shell_exec", true},
      {"\u3000shell_exec\u3000", "shell_exec", true},  // Unicode white space is trimmed
      {"shell_exec", " shell_exec", false},            // the name is not trimmed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kt::tool_name_matches_filter(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
  }
}

TEST(ToolCompatTest, CapabilityList) {
  const std::vector<std::string> shell = {"shell_exec"};
  const std::vector<std::string> bash = {"Bash"};
  EXPECT_TRUE(kt::tool_allowed_by_capability_list("Bash", shell));
  EXPECT_FALSE(kt::tool_allowed_by_capability_list("shell_exec", bash));
  EXPECT_FALSE(kt::tool_allowed_by_capability_list("shell_exec", {}));
  const std::vector<std::string> files = {"web_*", "file_*"};
  EXPECT_TRUE(kt::tool_allowed_by_capability_list("Edit", files));
  EXPECT_FALSE(kt::tool_allowed_by_capability_list("Bash", files));
}

TEST(ToolCompatTest, OperatorApprovalExemption) {
  const std::pair<const char*, bool> cases[] = {
      {"web_", true},
      {"web", false},
      {"browser_", true},
      {"browser", false},
      {"browser_fill", false},
      {"browser_fillField", false},
      {"browser_run_js", false},
      {"browser_clickText", true},
      {"Edit", true},
      {"mcp_plix", false},
      {"mcp_plix_anything", true},
      {"MCP_PLIX_X", false},
      {"File_read", false},
      {"workspace_actions", false},
      {"workspace_actions_list", true},
      {"shell_exec", false},
      {"process_poll", true},
      {"ask_user", false},
  };
  for (const auto& [name, exempt] : cases) EXPECT_EQ(kt::tool_exempt_from_operator_approval(name), exempt) << name;

  std::size_t exempt_known = 0;
  for (auto name : kt::known_duskwell_tools()) exempt_known += kt::tool_exempt_from_operator_approval(name) ? 1 : 0;
  EXPECT_EQ(exempt_known, 31u);
}

}  // namespace
