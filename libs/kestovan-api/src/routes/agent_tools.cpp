#include "routes/agent_tools.hpp"

#include <algorithm>

#include "kestovan/base/record.hpp"
#include "kestovan/runtime/tools/tool_neighbours.hpp"
#include "routes/agent_settings_support.hpp"
#include "routes/agents.hpp"
#include "routes/route_support.hpp"

namespace kestovan::api::routes {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kToolsPath = "/api/agents/:id/tools";
constexpr std::string_view kLlmToolsPath = "/api/agents/:id/llm-tools";
constexpr std::string_view kCapabilitiesPath = "/api/agents/:id/capabilities";
constexpr std::string_view kLlmToolsHint =
    "This is the set passed to the LLM for this agent. GET /api/tools is the host-wide list (no per-agent filters). "
    "If mode is assist or observe, MCP tools are omitted by design.";

// The agent of a read route, or its refusal (bad id 400 with the list hint, unknown 404).
std::expected<types::AgentEntry, Response> agent_for_read(AppState& state, const Request& req, std::string_view path) {
  const std::string raw = path_param(req, "id");
  auto id = types::AgentId::from_str(raw);
  if (!id) return std::unexpected(invalid_agent_id(req, path, kListIdsHint));
  auto entry = state.kernel->registry().get(*id);
  if (!entry) return std::unexpected(agent_not_found(req.request_id_or(), path, raw));
  return std::move(*entry);
}

// The two assignment lists differ only in these.
struct Assignment {
  std::string_view path;
  std::string_view field;
  std::string_view failed;
  std::string_view hint;
  std::vector<std::string> types::AgentManifest::*stored;
  std::expected<void, std::string> (ApiKernel::*set)(const types::AgentId&, std::vector<std::string>);
  std::vector<std::string> (*available)(AppState&);
};

std::vector<std::string> available_skills(AppState& state) {
  std::vector<std::string> names;
  for (auto& skill : state.kernel->installed_skills().value_or(std::vector<SkillSummary>{}))
    names.push_back(std::move(skill.name));
  return names;
}

// The configured servers that contribute connected tools, each once, spelled as configured.
std::vector<std::string> available_mcp_servers(AppState& state) {
  const std::vector<types::ToolDefinition> tools = state.kernel->connected_mcp_tools();
  const std::vector<std::string> configured = state.kernel->mcp_server_names();
  std::vector<std::string> names;
  for (const auto& tool : tools) {
    auto owner = runtime::tools::extract_mcp_server_from_known(tool.name, configured);
    if (owner && std::find(names.begin(), names.end(), *owner) == names.end()) names.push_back(std::move(*owner));
  }
  return names;
}

constexpr Assignment kSkills{"/api/agents/:id/skills",
                             "skills",
                             "Set agent skills failed",
                             "Use names from GET /api/agents/:id/skills available list.",
                             &types::AgentManifest::skills,
                             &ApiKernel::set_agent_skills,
                             &available_skills};
constexpr Assignment kMcpServers{"/api/agents/:id/mcp_servers",
                                 "mcp_servers",
                                 "Set MCP servers failed",
                                 "Use server names from connected MCP tools.",
                                 &types::AgentManifest::mcp_servers,
                                 &ApiKernel::set_agent_mcp_servers,
                                 &available_mcp_servers};

Response get_assignment(AppState& state, const Request& req, const Assignment& a) {
  auto entry = agent_for_read(state, req, a.path);
  if (!entry) return std::move(entry.error());
  const std::vector<std::string>& assigned = entry->manifest.*a.stored;
  return json_reply(200, Json{{"assigned", assigned},
                              {"available", a.available(state)},
                              {"mode", assigned.empty() ? "all" : "allowlist"}});
}

// The new list: the member must be an array of strings. A missing or malformed list is
// refused rather than read as empty, since empty lifts every restriction.
std::optional<std::vector<std::string>> strict_string_list(const Json& body, std::string_view key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return std::nullopt;
  if (!std::all_of(it->begin(), it->end(), [](const Json& v) { return v.is_string(); })) return std::nullopt;
  return it->get<std::vector<std::string>>();
}

asio::awaitable<Response> set_assignment(AppStatePtr state, Request& req, const Assignment& a) {
  auto body = co_await read_json_body(req);
  if (!body) co_return std::move(body.error());
  auto id = types::AgentId::from_str(path_param(req, "id"));
  if (!id) co_return invalid_agent_id(req, a.path, kListIdsHint);
  auto list = strict_string_list(*body, a.field);
  if (!list)
    co_return api_json_error(
        400, req.request_id_or(), a.path, a.failed,
        "JSON body must include '" + std::string(a.field) + "' as a list of strings ([] assigns all).", a.hint);
  std::vector<std::string> requested = *list;
  if (auto r = (state->kernel.get()->*a.set)(*id, std::move(requested)); !r)
    co_return api_json_error(400, req.request_id_or(), a.path, a.failed, r.error(), a.hint);
  if (auto entry = state->kernel->registry().get(*id)) write_back(*state, *entry);
  co_return json_reply(200, Json{{std::string(a.field), *list}, {"status", "ok"}});
}

}  // namespace

asio::awaitable<Response> get_agent_tools(AppStatePtr state, Request& req) {
  auto entry = agent_for_read(*state, req, kToolsPath);
  if (!entry) co_return std::move(entry.error());
  co_return json_reply(200, Json{{"tool_allowlist", entry->manifest.tool_allowlist},
                                 {"tool_blocklist", entry->manifest.tool_blocklist}});
}

asio::awaitable<Response> set_agent_tools(AppStatePtr state, Request& req) {
  auto body = co_await read_json_body(req);
  if (!body) co_return std::move(body.error());
  auto id = types::AgentId::from_str(path_param(req, "id"));
  if (!id) co_return invalid_agent_id(req, kToolsPath, kListIdsHint);
  auto allowlist = string_list_member(*body, "tool_allowlist");
  auto blocklist = string_list_member(*body, "tool_blocklist");
  if (!allowlist && !blocklist)
    co_return api_json_error(400, req.request_id_or(), kToolsPath, "Missing tool filters",
                             "Provide 'tool_allowlist' and/or 'tool_blocklist'.", std::nullopt);
  if (auto r = state->kernel->set_agent_tool_filters(*id, std::move(allowlist), std::move(blocklist)); !r)
    co_return api_json_error(500, req.request_id_or(), kToolsPath, "Update tool filters failed", r.error(),
                             std::nullopt);
  if (auto entry = state->kernel->registry().get(*id)) write_back(*state, *entry);
  co_return json_reply(200, Json{{"status", "ok"}});
}

asio::awaitable<Response> get_agent_llm_tools(AppStatePtr state, Request& req) {
  auto entry = agent_for_read(*state, req, kLlmToolsPath);
  if (!entry) co_return std::move(entry.error());
  auto definitions =
      state->kernel->effective_llm_tool_definitions(entry->id).value_or(std::vector<types::ToolDefinition>{});
  Json tools = Json::array();
  for (auto& d : definitions) {
    Json tool{{"description", std::move(d.description)}, {"input_schema", std::move(d.input_schema)}, {"name", d.name}};
    if (d.name.starts_with("mcp_")) tool["source"] = "mcp";
    tools.push_back(std::move(tool));
  }
  const std::size_t count = tools.size();
  co_return json_reply(200, Json{{"agent_id", path_param(req, "id")},
                                 {"agent_name", entry->name},
                                 {"hint", kLlmToolsHint},
                                 {"mode", base::enum_to_string(entry->mode)},
                                 {"tool_count", count},
                                 {"tools", std::move(tools)}});
}

asio::awaitable<Response> get_agent_capabilities(AppStatePtr state, Request& req) {
  auto entry = agent_for_read(*state, req, kCapabilitiesPath);
  if (!entry) co_return std::move(entry.error());
  const types::AgentManifest& m = entry->manifest;
  co_return json_reply(200, Json{{"agent_id", path_param(req, "id")},
                                 {"agent_name", entry->name},
                                 {"mission", {{"enabled", m.mission.enabled}}},
                                 {"mode", base::enum_to_string(entry->mode)},
                                 {"native_planner_enabled", manifest_native_planner_enabled(m)},
                                 {"network", m.capabilities.network},
                                 {"tools", m.capabilities.tools}});
}

asio::awaitable<Response> get_agent_skills(AppStatePtr state, Request& req) {
  co_return get_assignment(*state, req, kSkills);
}
asio::awaitable<Response> set_agent_skills(AppStatePtr state, Request& req) {
  Response reply = co_await set_assignment(std::move(state), req, kSkills);
  co_return reply;
}
asio::awaitable<Response> get_agent_mcp_servers(AppStatePtr state, Request& req) {
  co_return get_assignment(*state, req, kMcpServers);
}
asio::awaitable<Response> set_agent_mcp_servers(AppStatePtr state, Request& req) {
  Response reply = co_await set_assignment(std::move(state), req, kMcpServers);
  co_return reply;
}

}  // namespace kestovan::api::routes
