#pragma once
// The mission and feature a worker agent's turn serves, keyed by the agent reference the
// coordinating tool called it by; process-wide, safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace kestovan::runtime::tools::mission_turn_context {

struct Entry {
  std::string mission_id;
  std::optional<std::string> feature_id;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Records nothing for a blank mission id; a blank feature id is kept as none.
void set(std::string_view agent_key, std::string_view mission_id, std::optional<std::string_view> feature_id);
void clear(std::string_view agent_key);
std::optional<Entry> get(std::string_view agent_key);

}  // namespace kestovan::runtime::tools::mission_turn_context
