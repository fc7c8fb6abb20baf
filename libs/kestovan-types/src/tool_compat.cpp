#include "kestovan/types/tool_compat.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::types {
namespace {

struct Alias {
  std::string_view from;
  std::string_view to;
};

constexpr Alias kAliases[] = {
    {"Read", "file_read"},
    {"read", "file_read"},
    {"fsRead", "file_read"},
    {"fs-read", "file_read"},
    {"fs_read", "file_read"},
    {"readFile", "file_read"},
    {"read_file", "file_read"},

    {"Edit", "file_write"},
    {"edit", "file_write"},
    {"Write", "file_write"},
    {"write", "file_write"},
    {"fsWrite", "file_write"},
    {"fs-write", "file_write"},
    {"fs_write", "file_write"},
    {"writeFile", "file_write"},
    {"write_file", "file_write"},

    {"ls", "file_list"},
    {"Glob", "file_list"},
    {"glob", "file_list"},
    {"Grep", "file_list"},
    {"grep", "file_list"},
    {"fsList", "file_list"},
    {"fs-list", "file_list"},
    {"fs_list", "file_list"},
    {"list_dir", "file_list"},
    {"listFiles", "file_list"},
    {"list_files", "file_list"},

    {"run", "shell_exec"},
    {"Bash", "shell_exec"},
    {"bash", "shell_exec"},
    {"exec", "shell_exec"},
    {"shell", "shell_exec"},
    {"fs-exec", "shell_exec"},
    {"execute", "shell_exec"},
    {"runCommand", "shell_exec"},
    {"run_command", "shell_exec"},
    {"execute_command", "shell_exec"},

    {"WebFetch", "web_fetch"},
    {"fetch_url", "web_fetch"},
    {"web_fetch", "web_fetch"},
    {"WebSearch", "web_search"},
    {"web_search", "web_search"},
    {"browser_navigate", "browser_navigate"},
    {"click_text", "browser_click_text"},
    {"browser_clickText", "browser_click_text"},
    {"fill_field", "browser_fill"},
    {"fill_form_field", "browser_fill"},
    {"browser_fillField", "browser_fill"},
    {"browser_a11y", "browser_snapshot"},
    {"browser_accessibilitySnapshot", "browser_snapshot"},
    {"agent_list", "agent_list"},
    {"agents_list", "agent_list"},
    {"sessions_list", "agent_list"},
    {"agent_message", "agent_send"},
    {"sessions_send", "agent_send"},
    {"sessions_spawn", "agent_send"},
    {"memory_store", "memory_store"},
    {"memory_save", "memory_store"},
    {"memory_recall", "memory_recall"},
    {"memory_search", "memory_recall"},
    {"take_snapshot", "git_snapshot"},
    {"rollback_snapshot", "git_rollback"},
    {"dispatch_mission", "mission_dispatch"},
    {"handoff_record", "mission_handoff_record"},
    {"record_handoff", "mission_handoff_record"},
    {"assertion_check", "mission_assertion_check"},
    {"check_assertion", "mission_assertion_check"},

    {"plix_run", "mcp_plix_plix_run"},
    {"plix-run", "mcp_plix_plix_run"},
    {"plix_compile", "mcp_plix_plix_compile"},
    {"plix-compile", "mcp_plix_plix_compile"},
    {"plix_validate", "mcp_plix_plix_validate"},
    {"plix-validate", "mcp_plix_plix_validate"},
    {"plix_ir_diff", "mcp_plix_plix_ir_diff"},
    {"plix-ir-diff", "mcp_plix_plix_ir_diff"},
    {"plix_get_started", "mcp_plix_plix_get_started"},
    {"plix-get-started", "mcp_plix_plix_get_started"},
    {"plix_capabilities", "mcp_plix_plix_capabilities"},
    {"plix-capabilities", "mcp_plix_plix_capabilities"},
    {"plix_step_examples", "mcp_plix_plix_step_examples"},
    {"plix-step-examples", "mcp_plix_plix_step_examples"},
    {"plix_list_ecosystem", "mcp_plix_plix_list_ecosystem"},
    {"plix-list-ecosystem", "mcp_plix_plix_list_ecosystem"},
    {"plix_security_report", "mcp_plix_plix_security_report"},
    {"plix-security-report", "mcp_plix_plix_security_report"},
    {"plix_adapter_contract", "mcp_plix_plix_adapter_contract"},
    {"plix-adapter-contract", "mcp_plix_plix_adapter_contract"},
    {"plix_wizard_checkpoint", "mcp_plix_plix_wizard_checkpoint"},
    {"plix-wizard-checkpoint", "mcp_plix_plix_wizard_checkpoint"},
    {"plix_ptc_signature_check", "mcp_plix_plix_ptc_signature_check"},
    {"plix-ptc-signature-check", "mcp_plix_plix_ptc_signature_check"},
};

constexpr std::array<std::string_view, 83> kKnownTools = {
    "agent_coordinate",
    "agent_delegate",
    "agent_find",
    "agent_find_capabilities",
    "agent_kill",
    "agent_list",
    "agent_map_reduce",
    "agent_pool_list",
    "agent_pool_spawn",
    "agent_send",
    "agent_spawn",
    "agent_supervise",
    "plix_authoring_cost_estimate",
    "ask_user",
    "browser_back",
    "browser_click",
    "browser_click_text",
    "browser_close",
    "browser_fill",
    "browser_navigate",
    "browser_read_page",
    "browser_run_js",
    "browser_screenshot",
    "browser_scroll",
    "browser_session_start",
    "browser_session_status",
    "browser_snapshot",
    "browser_type",
    "browser_wait",
    "channel_send",
    "channel_stream",
    "channels_list",
    "cron_cancel",
    "cron_create",
    "cron_list",
    "document_extract",
    "email_draft",
    "email_read",
    "email_reply",
    "email_search",
    "email_send",
    "event_publish",
    "file_list",
    "file_read",
    "file_write",
    "git_rollback",
    "git_snapshot",
    "github_subtree_download",
    "image_analyze",
    "location_get",
    "mcp_resource_read",
    "memory_list",
    "memory_recall",
    "memory_store",
    "mission_assertion_check",
    "mission_dispatch",
    "mission_handoff_record",
    "operator_terminal_snapshot",
    "orchestration_shared_merge",
    "process_kill",
    "process_list",
    "process_poll",
    "process_start",
    "process_write",
    "schedule_action_create",
    "schedule_create",
    "schedule_delete",
    "schedule_list",
    "script_detect",
    "script_run",
    "shell_exec",
    "spreadsheet_build",
    "task_claim",
    "task_complete",
    "task_list",
    "task_post",
    "terminal_propose_command",
    "web_fetch",
    "web_search",
    "workspace_action",
    "workspace_action_delete",
    "workspace_action_set",
    "workspace_actions_list",
};

constexpr std::string_view kExemptExact[] = {
    "image_analyze",          "script_detect",    "script_run",           "process_start",
    "process_write",          "process_poll",     "process_kill",         "process_list",
    "mcp_resource_read",      "workspace_action", "workspace_action_set", "workspace_action_delete",
    "workspace_actions_list",
};

}  // namespace

std::span<const std::string_view> known_duskwell_tools() { return kKnownTools; }

bool is_known_duskwell_tool(std::string_view name) {
  return std::find(kKnownTools.begin(), kKnownTools.end(), name) != kKnownTools.end();
}

std::optional<std::string_view> map_tool_name(std::string_view name) {
  for (const auto& a : kAliases) {
    if (a.from == name) return a.to;
  }
  return std::nullopt;
}

std::string normalize_tool_name(std::string_view name) {
  if (is_known_duskwell_tool(name)) return std::string(name);
  if (auto mapped = map_tool_name(name)) return std::string(*mapped);
  return std::string(name);
}

bool tool_name_matches_filter(std::string_view pattern_in, std::string_view name_in) {
  const std::string pattern = base::ascii_lower(base::utf8::trim(pattern_in));
  const std::string name = base::ascii_lower(name_in);
  if (pattern == "*") return true;
  if (pattern.find('*') == std::string::npos) return pattern == name;

  std::vector<std::string_view> parts;
  std::string_view rest = pattern;
  for (;;) {
    auto star = rest.find('*');
    if (star == std::string_view::npos) {
      parts.push_back(rest);
      break;
    }
    parts.push_back(rest.substr(0, star));
    rest.remove_prefix(star + 1);
  }
  std::string_view n = name;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (part.empty()) continue;
    if (i == 0) {
      if (!n.starts_with(part)) return false;
      pos = part.size();
    } else if (i == parts.size() - 1) {
      if (n.size() < pos + part.size() || !n.ends_with(part)) return false;
    } else {
      auto found = n.find(part, pos);
      if (found == std::string_view::npos) return false;
      pos = found + part.size();
    }
  }
  return true;
}

bool tool_allowed_by_capability_list(std::string_view name, std::span<const std::string> patterns) {
  const std::string canonical = normalize_tool_name(name);
  for (const auto& p : patterns) {
    if (tool_name_matches_filter(p, canonical)) return true;
  }
  return false;
}

bool tool_exempt_from_operator_approval(std::string_view name) {
  const std::string canonical = normalize_tool_name(name);
  std::string_view n = canonical;
  if (n.starts_with("file_") || n.starts_with("web_")) return true;
  if (n.starts_with("browser_")) return n != "browser_run_js" && n != "browser_fill";
  if (n.starts_with("mcp_plix_")) return true;
  return std::find(std::begin(kExemptExact), std::end(kExemptExact), n) != std::end(kExemptExact);
}

}  // namespace kestovan::types
