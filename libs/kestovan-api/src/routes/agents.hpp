#pragma once
// GET /api/agents (the agent list) and POST /api/agents (spawn from inline TOML or a
// template folder, optionally signed).

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http.hpp"

namespace kestovan::api::routes {

boost::asio::awaitable<Response> list_agents(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> spawn_agent(AppStatePtr state, Request& req);

// One summary object per registered agent, in the registry's order.
nlohmann::json build_list_agents_json(const AppState& state);
// "planner_mode" metadata that reads "true" or "on" (trimmed, any case).
bool manifest_native_planner_enabled(const types::AgentManifest& manifest);

// The process-wide Plix runtime-engine flags, read once per request.
struct PlixRuntimeEngineFlags {
  bool compiled = false;       // built into this system
  bool forced_by_env = false;  // PLIX_RUNTIME_ENGINE is exactly "1"
  bool env_disabled = false;
  static PlixRuntimeEngineFlags read(const AppState& state);
  // Whether the engine runs for an agent whose manifest asks for it (or not).
  bool effective_for(bool manifest_flag) const { return compiled && !env_disabled && (manifest_flag || forced_by_env); }
};

// The identity's six members, each text or null.
nlohmann::json agent_identity_json(const types::AgentIdentity& identity);

inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
// Letters and digits (any script), "-" and "_"; at least one character.
bool valid_template_name(std::string_view name);

}  // namespace kestovan::api::routes
