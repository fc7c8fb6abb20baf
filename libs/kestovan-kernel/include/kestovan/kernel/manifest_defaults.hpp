#pragma once
// What the kernel derives from an agent manifest: the capability grants, the widening of its
// shell policy by its shell capabilities, and the default MCP servers and tools added to
// manifests that restrict them. Pure functions: the same manifest always gives the same
// answer, wherever the kernel asks (spawn, restore, manifest edits, tool selection).

#include <string>
#include <vector>

#include "kestovan/types/agent.hpp"
#include "kestovan/types/capability.hpp"

namespace kestovan::kernel {

// Grants in the fixed order NetConnect, ToolInvoke, MemoryRead, MemoryWrite, AgentSpawn,
// AgentMessage, ShellExec, XwpDiscover, XwpConnect. With a profile and no listed tools the
// profile's implied capabilities are the source, overridden list by list by the manifest's
// non-empty lists.
std::vector<types::Capability> manifest_to_capabilities(const types::AgentManifest& manifest);

// Each shell entry's command word joins `allowed_commands` unless already allowed. The
// policy's mode never changes: the policy is the operator's, and an agent's own manifest
// cannot lift a deny or allowlist policy to full. A "*" or "shell_exec" tool, or a "*"
// shell entry, adds nothing (it names no command).
void apply_shell_caps_to_exec_policy(types::AgentManifest& manifest);

// Not applied by spawns or manifest changes, which keep a written restriction as it
// stands. A non-empty list gains "plix" and "google-workspace-mcp" when missing (ASCII case ignored).
void merge_default_agent_mcp_servers(std::vector<std::string>& servers);

// Not applied by spawns or manifest changes. A non-empty allowlist gains each default tool it lacks (ASCII case
// ignored).
void merge_default_agent_allowlist_tools(std::vector<std::string>& allowlist);

}  // namespace kestovan::kernel
