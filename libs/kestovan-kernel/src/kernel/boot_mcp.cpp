// The MCP server list composed at boot: the configured servers, then the two servers the
// kernel registers by itself when their programs (and, for Google Workspace, the OAuth
// client id) are available. Connections are opened only by background start.

#include <algorithm>

#include "kernel_internal.hpp"
#include "kernel_log.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/extension_health.hpp"
#include "kestovan/kernel/kernel_utils.hpp"
#include "model_names.hpp"

namespace kestovan::kernel {

namespace {

types::McpServerConfigEntry stdio_entry(std::string name, std::vector<std::string> words, std::uint64_t timeout,
                                        std::vector<std::string> env) {
  types::McpServerConfigEntry e;
  e.name = std::move(name);
  types::McpStdioTransport t;
  t.command = std::move(words.front());
  t.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  e.transport = std::move(t);
  e.timeout_secs = timeout;
  e.env = std::move(env);
  return e;
}

// The command words of a non-blank override variable.
std::optional<std::vector<std::string>> command_override(const char* variable) {
  auto value = types::process_env(variable);
  if (!value || base::utf8::trim(*value).empty()) return std::nullopt;
  std::vector<std::string> words;
  for (std::string_view w : base::utf8::split_whitespace(*value)) words.emplace_back(w);
  return words;
}

std::string joined(const types::McpServerConfigEntry& e) {
  const auto& t = std::get<types::McpStdioTransport>(e.transport);
  std::string out = t.command;
  for (const auto& a : t.args) out += " " + a;
  return out;
}

}  // namespace

void KernelBoot::compose_mcp_servers(DuskwellKernel& k) {
  auto log = kernel_log();
  std::vector<types::McpServerConfigEntry> servers = k.config_.mcp_servers;
  // Installed integrations follow; a configured server of the same name wins.
  std::vector<std::string> integration_ids;
  for (auto& e : k.services_.integrations->mcp_server_entries()) {
    integration_ids.push_back(e.name);
    if (std::none_of(servers.begin(), servers.end(), [&](const auto& s) { return s.name == e.name; }))
      servers.push_back(std::move(e));
  }
  const std::size_t own = servers.size();

  const bool has_plix =
      std::any_of(servers.begin(), servers.end(), [](const auto& e) { return base::ascii_iequals(e.name, "plix"); });
  if (!has_plix && !env_switch_on("KESTOVAN_DISABLE_DEFAULT_PLIX_MCP")) {
    std::optional<std::vector<std::string>> words = command_override("KESTOVAN_PLIX_MCP_COMMAND");
    if (!words) {
      if (which_binary("plix-mcp"))
        words = std::vector<std::string>{"plix-mcp"};
      else if (which_binary("plix"))
        words = std::vector<std::string>{"plix", "mcp"};
    }
    if (words) {
      servers.push_back(
          stdio_entry("plix", std::move(*words), 30,
                      {"PLIX_MCP_PROFILE", "PLIX_MCP_EXPOSURE_PROFILE", "PLIX_CONFIG", "PLIX_MCP_LLM_ENABLED",
                       "OPENROUTER_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY"}));
      log->info(
          "MCP: auto-registered default PLIX server (mcp_plix_*) — disable with KESTOVAN_DISABLE_DEFAULT_PLIX_MCP=1 "
          "command={}",
          joined(servers.back()));
    }
  }

  const bool has_google =
      std::any_of(servers.begin(), servers.end(), [](const auto& e) { return e.name == "google-workspace-mcp"; });
  if (!has_google && !env_switch_on("KESTOVAN_DISABLE_DEFAULT_GOOGLE_WORKSPACE_MCP")) {
    std::optional<std::string> client_id = k.resolve_credential("GOOGLE_OAUTH_CLIENT_ID");
    const bool have_client = client_id && !base::utf8::trim(*client_id).empty();
    if (client_id) detail::wipe(*client_id);
    if (have_client) {
      std::optional<std::vector<std::string>> words = command_override("KESTOVAN_WORKSPACE_MCP_COMMAND");
      if (!words) {
        if (auto uvx = first_uvx_command())
          words = std::vector<std::string>{*uvx,    "workspace-mcp", "--tool-tier", "core",   "--tools", "gmail",
                                           "drive", "calendar",      "docs",        "sheets", "slides"};
      }
      if (words) {
        servers.push_back(stdio_entry("google-workspace-mcp", std::move(*words), 120,
                                      {"GOOGLE_OAUTH_CLIENT_ID", "GOOGLE_OAUTH_CLIENT_SECRET"}));
        log->info(
            "MCP: auto-registered default Google Workspace server (mcp_google_workspace_mcp_*) — requires "
            "GOOGLE_OAUTH_CLIENT_ID; `uv`/`uvx` on PATH, or set KESTOVAN_WORKSPACE_MCP_COMMAND; disable with "
            "KESTOVAN_DISABLE_DEFAULT_GOOGLE_WORKSPACE_MCP=1 command={}",
            joined(servers.back()));
      }
    }
  }

  for (const auto& id : integration_ids) k.extension_health_->register_integration(id);
  if (std::any_of(servers.begin(), servers.end(), [](const auto& e) { return e.name == "google-workspace-mcp"; }))
    k.extension_health_->register_integration("google-workspace-mcp");

  std::unique_lock lock(k.mcp_servers_mutex_);
  k.boot_default_mcp_servers_.assign(servers.begin() + static_cast<std::ptrdiff_t>(own), servers.end());
  k.effective_mcp_servers_ = std::move(servers);
}

}  // namespace kestovan::kernel
