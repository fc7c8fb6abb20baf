#include "kestovan/runtime/a2a/agent_card.hpp"

#include <algorithm>
#include <fmt/core.h>

namespace kestovan::runtime::a2a {

AgentCard build_agent_card(const types::AgentManifest& manifest, std::string_view base_url) {
  AgentCard card;
  card.name = manifest.name;
  card.description = manifest.description;
  card.url = fmt::format("{}/a2a", base_url);
  card.version = "0.1.0";
  card.capabilities = {.streaming = true, .push_notifications = false, .state_transition_history = true};
  card.skills.reserve(manifest.capabilities.tools.size());
  for (const auto& tool : manifest.capabilities.tools) {
    std::string spaced = tool;
    std::ranges::replace(spaced, '_', ' ');
    card.skills.push_back({.id = tool,
                           .name = std::move(spaced),
                           .description = fmt::format("Can use the {} tool", tool),
                           .tags = {"tool"},
                           .examples = {}});
  }
  card.default_input_modes = {"text"};
  card.default_output_modes = {"text"};
  return card;
}

}  // namespace kestovan::runtime::a2a
