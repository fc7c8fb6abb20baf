#include "routes/agent_settings_support.hpp"

#include "api_log.hpp"
#include "routes/agent_toml.hpp"

namespace kestovan::api::routes {

std::optional<std::vector<std::string>> string_list_member(const nlohmann::json& body, std::string_view key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *it)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

std::optional<std::string> string_member(const nlohmann::json& body, std::string_view key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void write_back(AppState& state, const types::AgentEntry& entry, AgentTomlScope scope) {
  sync_agent_toml_for_kernel(state.kernel->config()->home_dir, entry, scope);
}

std::optional<types::AgentEntry> persist_agent(AppState& state, const types::AgentId& id, bool save,
                                               SaveFailure on_failure) {
  auto entry = state.kernel->registry().get(id);
  if (!entry) return std::nullopt;
  if (save) {
    auto saved = state.kernel->memory()->structured().save_agent(*entry);
    if (!saved && on_failure == SaveFailure::Log)
      api_log()->warn("Failed to persist agent config update: {}", saved.error().to_string());
  }
  write_back(state, *entry);
  return entry;
}

}  // namespace kestovan::api::routes
