// The MCP section of the system prompt: the live MCP tools grouped by the server that owns
// them, filtered by the agent's MCP server list, then the usage notes.

#include <fmt/format.h>

#include <map>

#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/kernel/mcp_startup.hpp"
#include "kestovan/runtime/tools/tool_neighbours.hpp"

namespace kestovan::kernel {

namespace {

std::string normalized_server_name(std::string_view name) {
  std::string out = base::utf8::to_lower(name);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

constexpr std::string_view kFilesystemNote =
    "IMPORTANT: For accessing files OUTSIDE your workspace directory, you MUST use the MCP filesystem tools (e.g. "
    "mcp_filesystem_read_file, mcp_filesystem_list_directory) instead of the built-in file_read/file_list/file_write "
    "tools, which are restricted to the workspace. The MCP filesystem server has been granted access to specific "
    "directories by the user.";

constexpr std::string_view kPlixNote =
    "PLIX MCP: Prefer mcp_plix_plix_validate (strict=true) on every .plix edit before mcp_plix_plix_run. Use response "
    "fields (primary_diagnostic, agent_repair_steps, source_context) to fix errors instead of grepping random .plix "
    "examples. Call mcp_plix_plix_capabilities before inventing adapter verbs. mcp_plix_plix_run requires an adapters "
    "payload when the graph uses http, fs, cache, or sqlite (not registered by default). mcp_plix_plix_list_ecosystem "
    "/ mcp_plix_plix_import_* help bootstrap new graphs.";

}  // namespace

std::string build_mcp_summary(const std::vector<types::ToolDefinition>& tools,
                              const std::vector<std::string>& allowlist,
                              const std::vector<std::string>& known_servers) {
  if (tools.empty()) return {};
  std::vector<std::string> allowed;
  for (const auto& a : allowlist) allowed.push_back(normalized_server_name(a));
  const bool restricted = !allowed.empty();
  const std::vector<std::string>& known = restricted ? allowlist : known_servers;

  std::map<std::string, std::vector<std::string>> groups;
  std::size_t count = 0;
  auto place = [&](std::string key, std::string short_name) {
    groups[std::move(key)].push_back(std::move(short_name));
    ++count;
  };
  for (const auto& tool : tools) {
    const std::string& name = tool.name;
    if (!name.starts_with("mcp_")) {
      place("unknown", name);
      continue;
    }
    if (auto server = runtime::tools::extract_mcp_server_from_known(name, known)) {
      std::string key = normalized_server_name(*server);
      if (restricted && std::find(allowed.begin(), allowed.end(), key) == allowed.end()) continue;
      std::string short_name = name.substr(4 + key.size() + 1);
      place(std::move(key), std::move(short_name));
      continue;
    }
    if (!known.empty()) {
      if (!restricted) place("unknown", name);
      continue;
    }
    // No server is known at all: the second word of the name stands for the server.
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
      const auto at = name.find('_', from);
      parts.push_back(name.substr(from, at == std::string::npos ? std::string::npos : at - from));
      if (at == std::string::npos) break;
      from = at + 1;
    }
    if (parts.size() >= 3 && parts[0] == "mcp") {
      std::string rest = parts[2];
      for (std::size_t i = 3; i < parts.size(); ++i) rest += "_" + parts[i];
      place(parts[1], std::move(rest));
    } else {
      place("unknown", name);
    }
  }
  if (count == 0) return {};

  std::string out = fmt::format("\n\n--- Connected MCP Servers ({} tools) ---\n", count);
  bool filesystem = false;
  bool plix = false;
  for (const auto& [key, names] : groups) {
    std::string listed;
    for (const auto& n : names) listed += (listed.empty() ? "" : ", ") + n;
    out += fmt::format("- {}: {} tools ({})\n", key, names.size(), listed);
    filesystem = filesystem || key.find("filesystem") != std::string::npos;
    plix = plix || key == "plix";
  }
  out += "MCP tools are prefixed with mcp_{server}_ and work like regular tools.\n";
  if (filesystem) out += kFilesystemNote;
  if (plix) out += kPlixNote;
  return out;
}

std::string DuskwellKernel::build_mcp_summary(const std::vector<std::string>& allowlist) const {
  const std::vector<types::ToolDefinition> tools = mcp_tools();
  if (tools.empty()) return {};
  std::vector<std::string> known;
  if (allowlist.empty())
    for (const auto& e : effective_mcp_servers()) known.push_back(e.name);
  return kernel::build_mcp_summary(tools, allowlist, known);
}

}  // namespace kestovan::kernel
