// How a stdio MCP server is started: which program, and the environment it sees.

#include <algorithm>
#include <filesystem>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/child_process.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/mcp/mcp.hpp"
#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::runtime::mcp {

namespace fs = std::filesystem;

namespace {

// A variable of the daemon's environment that holds valid UTF-8.
std::optional<std::string> daemon_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!base::utf8::is_valid(s)) return std::nullopt;
  return s;
}

std::vector<std::string> fixed_dirs() {
  std::vector<std::string> out;
  if (auto home = daemon_env("HOME")) out.push_back((fs::path(*home) / ".local/bin").string());
  out.emplace_back("/opt/homebrew/bin");
  out.emplace_back("/usr/local/bin");
  return out;
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  while (true) {
    const auto colon = path.find(':');
    out.push_back(path.substr(0, colon));
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return out;
}

}  // namespace

std::string resolve_stdio_executable(std::string_view command) {
  const std::string trimmed(base::utf8::trim(command));
  if (trimmed.find('/') != std::string::npos) return trimmed;
  if (trimmed != "uvx" && trimmed != "npx") return trimmed;
  std::vector<std::string> dirs;
  if (auto path = daemon_env("PATH"))
    for (auto d : split_path(*path))
      if (!d.empty()) dirs.emplace_back(d);
  for (auto& d : fixed_dirs()) dirs.push_back(std::move(d));
  for (const auto& d : dirs) {
    std::error_code ec;
    const fs::path candidate = fs::path(d) / trimmed;
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
  }
  return trimmed;
}

std::string augment_unix_path_for_mcp(std::string_view path) {
  const std::vector<std::string_view> entries = path.empty() ? std::vector<std::string_view>{} : split_path(path);
  std::vector<std::string> kept;
  for (auto& d : fixed_dirs()) {
    std::error_code ec;
    if (!fs::is_directory(d, ec)) continue;
    if (std::find(entries.begin(), entries.end(), std::string_view(d)) != entries.end()) continue;
    kept.push_back(std::move(d));
  }
  if (kept.empty()) return std::string(path);
  std::string out(path);
  for (const auto& d : kept) {
    if (!out.empty()) out += ':';
    out += d;
  }
  return out;
}

bool mcp_stderr_inherit_enabled() {
  auto v = daemon_env("KESTOVAN_MCP_STDERR_INHERIT");
  if (!v) return false;
  const std::string t = base::ascii_lower(base::utf8::trim(*v));
  return t == "1" || t == "true" || t == "yes";
}

std::vector<std::string> build_stdio_env(const McpServerConfig& config) {
  std::vector<std::string> env;
  for (const auto& name : config.env)
    if (auto v = daemon_env(name.c_str())) base::env_set(env, name, *v);
  if (config.name == "plix" && !daemon_env("PLIX_MCP_PROFILE"))
    base::env_set(env, "PLIX_MCP_PROFILE", "consumer_secure_default");
  if (auto path = augment_unix_path_for_mcp(daemon_env("PATH").value_or("")); !path.empty())
    base::env_set(env, "PATH", path);
  for (const char* name : {"HOME", "USER", "TMPDIR", "LANG"})
    if (auto v = daemon_env(name)) base::env_set(env, name, *v);
  // What the kernel resolved for the listed names (vault, dotenv, settings) goes to the child
  // only; a value the daemon itself has already stands above.
  for (const auto& entry : config.credentials) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    if (name == "PATH" || base::env_lookup(env, name)) continue;
    base::env_set(env, name, std::string_view(entry).substr(eq + 1));
  }
  return env;
}

std::vector<std::pair<std::string, std::string>> parse_header_lines(const std::vector<std::string>& lines) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& line : lines) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name(base::utf8::trim(std::string_view(line).substr(0, colon)));
    const std::string value(base::utf8::trim(std::string_view(line).substr(colon + 1)));
    static constexpr std::string_view kTokenChars = "!#$%&'*+-.^_`|~";
    const bool name_ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || kTokenChars.find(c) != std::string_view::npos;
    });
    const bool value_ok = std::none_of(value.begin(), value.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return (b < 32 && b != 9) || b == 127;
    });
    if (name_ok && value_ok) out.emplace_back(name, value);
  }
  return out;
}

McpServerConfig McpServerConfig::from_entry(const types::McpServerConfigEntry& entry,
                                            std::vector<std::string> credentials) {
  McpServerConfig c;
  c.name = entry.name;
  if (const auto* s = std::get_if<types::McpStdioTransport>(&entry.transport))
    c.transport = StdioTransport{s->command, s->args};
  else if (const auto* sse = std::get_if<types::McpSseTransport>(&entry.transport))
    c.transport = UrlTransport{sse->url, true};
  else if (const auto* http = std::get_if<types::McpHttpTransport>(&entry.transport))
    c.transport = UrlTransport{http->url, false};
  c.env = entry.env;
  c.headers = entry.headers;
  c.timeout_secs = entry.timeout_secs;
  c.max_tool_response_bytes = entry.max_tool_response_bytes;
  c.max_idle_secs = entry.max_idle_secs;
  c.max_server_lifetime_secs = entry.max_server_lifetime_secs;
  c.credentials = std::move(credentials);
  return c;
}

}  // namespace kestovan::runtime::mcp
