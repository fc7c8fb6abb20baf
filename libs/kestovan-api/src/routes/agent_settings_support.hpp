#pragma once
// What the agent-setting routes share: the list readers of loose JSON bodies and the
// persistence step after a change.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/types/agent_entry.hpp"
#include "routes/agent_toml.hpp"

namespace kestovan::api::routes {

// The string elements of `body[key]` in their order, when the body is an object and that
// member is an array; nothing otherwise.
std::optional<std::vector<std::string>> string_list_member(const nlohmann::json& body, std::string_view key);

// The member when it is a string.
std::optional<std::string> string_member(const nlohmann::json& body, std::string_view key);

enum class SaveFailure : std::uint8_t { Ignore, Log };

// Saves the agent's current entry to the database (when `save`) and writes it back to its
// agent.toml; nothing when the agent is gone. The entry written, if any.
std::optional<types::AgentEntry> persist_agent(AppState& state, const types::AgentId& id, bool save,
                                               SaveFailure on_failure = SaveFailure::Ignore);

// Writes a given entry back to its agent.toml.
void write_back(AppState& state, const types::AgentEntry& entry, AgentTomlScope scope = AgentTomlScope::Edits);

}  // namespace kestovan::api::routes
