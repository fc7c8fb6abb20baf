#include "kestovan/kernel/manifest_defaults.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/types/tool_profile.hpp"

namespace kestovan::kernel {

using types::Capability;
using types::ManifestCapabilities;

namespace {

constexpr std::array<std::string_view, 42> kDefaultAllowlistTools = {
    "file_write",
    "file_read",
    "file_list",
    "document_extract",
    "shell_exec",
    "workspace_actions_list",
    "workspace_action_set",
    "workspace_action_delete",
    "workspace_action",
    "script_detect",
    "plix_authoring_cost_estimate",
    "script_run",
    "process_start",
    "process_poll",
    "process_write",
    "apply_patch",
    "web_search",
    "channel_send",
    "event_publish",
    "web_fetch",
    "browser_*",
    "github_subtree_download",
    "media_transcribe",
    "mcp_plix_plix_list_ecosystem",
    "mcp_plix_plix_capabilities",
    "mcp_plix_plix_validate",
    "mcp_plix_plix_compile",
    "mcp_plix_plix_run",
    "mcp_resource_read",
    "mcp_plix_*",
    "mcp_*",
    "schedule_create",
    "schedule_action_create",
    "schedule_list",
    "schedule_delete",
    "channels_list",
    "agent_list",
    "agent_send",
    "agent_find",
    "agent_find_capabilities",
    "a2a_discover",
    "a2a_send",
};

bool contains_ascii_ci(const std::vector<std::string>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return base::ascii_iequals(e, name); });
}

bool contains_exact(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

ManifestCapabilities capability_source(const types::AgentManifest& m) {
  if (!m.profile || !m.capabilities.tools.empty()) return m.capabilities;
  ManifestCapabilities caps = types::profile_implied_capabilities(*m.profile);
  const ManifestCapabilities& own = m.capabilities;
  auto override_list = [](std::vector<std::string>& implied, const std::vector<std::string>& given) {
    if (!given.empty()) implied = given;
  };
  override_list(caps.network, own.network);
  override_list(caps.shell, own.shell);
  override_list(caps.agent_message, own.agent_message);
  override_list(caps.memory_read, own.memory_read);
  override_list(caps.memory_write, own.memory_write);
  override_list(caps.xwp_connect, own.xwp_connect);
  caps.agent_spawn = caps.agent_spawn || own.agent_spawn;
  caps.xwp_discover = caps.xwp_discover || own.xwp_discover;
  return caps;
}

}  // namespace

std::vector<Capability> manifest_to_capabilities(const types::AgentManifest& manifest) {
  const ManifestCapabilities caps = capability_source(manifest);
  std::vector<Capability> out;
  for (const auto& n : caps.network) out.push_back(Capability::NetConnect(n));
  for (const auto& t : caps.tools) out.push_back(Capability::ToolInvoke(t));
  for (const auto& r : caps.memory_read) out.push_back(Capability::MemoryRead(r));
  for (const auto& w : caps.memory_write) out.push_back(Capability::MemoryWrite(w));
  if (caps.agent_spawn) out.push_back(Capability::AgentSpawn());
  for (const auto& a : caps.agent_message) out.push_back(Capability::AgentMessage(a));
  for (const auto& s : caps.shell) out.push_back(Capability::ShellExec(s));
  if (caps.xwp_discover) out.push_back(Capability::XwpDiscover());
  for (const auto& x : caps.xwp_connect) out.push_back(Capability::XwpConnect(x));
  return out;
}

void apply_shell_caps_to_exec_policy(types::AgentManifest& manifest) {
  if (!manifest.exec_policy) return;
  types::ExecPolicy& policy = *manifest.exec_policy;
  const ManifestCapabilities& caps = manifest.capabilities;
  if (contains_exact(caps.tools, "*") || contains_exact(caps.tools, "shell_exec") || contains_exact(caps.shell, "*"))
    return;
  for (const std::string& entry : caps.shell) {
    std::string_view word = entry;
    const auto words = base::utf8::split_whitespace(entry);
    if (!words.empty()) word = words.front();
    while (!word.empty() && word.back() == '*') word.remove_suffix(1);
    word = base::utf8::trim(word);
    if (word.empty() || contains_exact(policy.safe_bins, word) || contains_exact(policy.allowed_commands, word))
      continue;
    policy.allowed_commands.emplace_back(word);
  }
}

void merge_default_agent_mcp_servers(std::vector<std::string>& servers) {
  if (servers.empty()) return;
  if (!contains_ascii_ci(servers, "plix")) servers.emplace_back("plix");
  if (!contains_ascii_ci(servers, "google-workspace-mcp")) servers.emplace_back("google-workspace-mcp");
}

void merge_default_agent_allowlist_tools(std::vector<std::string>& allowlist) {
  if (allowlist.empty()) return;
  for (std::string_view tool : kDefaultAllowlistTools)
    if (!contains_ascii_ci(allowlist, tool)) allowlist.emplace_back(tool);
}

}  // namespace kestovan::kernel
