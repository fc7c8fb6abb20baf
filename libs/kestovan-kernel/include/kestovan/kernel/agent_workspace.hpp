#pragma once
// Where a new agent's workspace lies and the identity files a spawn seeds it with. Spawning
// never overwrites an identity file that exists: the agent, the user and the API edit them.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestovan/types/agent.hpp"
#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::kernel {

// The longest agent name in bytes: the longest folder name most file systems take.
inline constexpr std::size_t kMaxAgentNameBytes = 255;

// Why `name` cannot name an agent, as a sentence naming the rule; nothing when it can. The
// name becomes a folder under the workspaces and agents roots, so it must be one plain
// folder name: not empty or only white space, not "." or "..", no "/", "\" or NUL, at most
// kMaxAgentNameBytes bytes.
std::optional<std::string> agent_name_problem(std::string_view name);
// True when agent_name_problem finds nothing.
bool is_plain_agent_name(std::string_view name);

// The manifest's `workspace` as given, else the workspaces root (`workspaces_dir`, else
// home_dir/"workspaces") joined with the agent's name.
std::filesystem::path resolve_agent_workspace(const types::AgentManifest& manifest, const types::KernelConfig& config);

// SOUL.md, USER.md, TOOLS.md, MEMORY.md, AGENTS.md, BOOTSTRAP.md, IDENTITY.md and, for an
// autonomous agent, HEARTBEAT.md, each created only when absent. Failures are ignored.
void write_identity_files(const std::filesystem::path& workspace, const types::AgentManifest& manifest);

// The files a spawn writes at the top of a workspace (AGENT.json and the identity files):
// the names whose temporary siblings boot may remove.
std::span<const std::string_view> workspace_file_names();

}  // namespace kestovan::kernel
