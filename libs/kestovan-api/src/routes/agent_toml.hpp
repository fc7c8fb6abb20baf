#pragma once
// Keeps an agent's agent.toml in step with the registry after an API change, so the change
// survives a restart. The file is edited, not regenerated: the keys the API manages are
// overwritten from the entry, every other key (also ones this system does not know) stays.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/types/agent_entry.hpp"

namespace kestovan::api::routes {

enum class AgentTomlScope : std::uint8_t {
  Edits,          // the keys the configuration, identity, tool, skill and model routes change
  WholeManifest,  // also module, schedule, capabilities, tools, exec_policy and mission
};

// `<home>/agents/<name>/agent.toml`, or nothing when the name is not one plain path component.
std::optional<std::filesystem::path> agent_toml_path(const std::filesystem::path& home, std::string_view name);

// The file's text with the entry's values applied; nothing when `text` is not a TOML table.
std::optional<std::string> patch_agent_toml_text(std::string_view text, const types::AgentEntry& entry,
                                                 AgentTomlScope scope);

// Writes the entry back to its agent.toml (created from the whole manifest when missing),
// only when the text changes, through a ".tmp" sibling renamed over it. A file that does
// not parse is moved aside to "agent.toml.unparsable" and written afresh. Never fails
// towards the caller: problems are logged.
void sync_agent_toml_for_kernel(const std::filesystem::path& home, const types::AgentEntry& entry,
                                AgentTomlScope scope = AgentTomlScope::Edits);

}  // namespace kestovan::api::routes
