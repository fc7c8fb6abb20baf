#include "routes/agent_detail.hpp"

#include "api_log.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/types/agent_state.hpp"
#include "routes/agents.hpp"
#include "routes/health.hpp"
#include "routes/route_support.hpp"
#include "server/route_table.hpp"

namespace kestovan::api::routes {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kDetailPath = "/api/agents/:id";
constexpr std::string_view kDetailNotFoundHint = "Spawn an agent or pick a valid id from GET /api/agents.";

Json opt_time(const std::optional<base::Timestamp>& t) { return t ? Json(rfc3339_with_offset(*t)) : Json(); }

Json turn_stats_json(const types::AgentTurnStats& s) {
  const std::uint64_t turns = s.turns_ok + s.turns_err;
  return Json{
      {"error_rate", turns > 0 ? Json(static_cast<double>(s.turns_err) / static_cast<double>(turns)) : Json()},
      {"last_error_at", opt_time(s.last_error_at)},
      {"last_error_summary", s.last_error_summary ? Json(*s.last_error_summary) : Json()},
      {"last_fallback_note", s.last_fallback_note ? Json(*s.last_fallback_note) : Json()},
      {"last_input_tokens", s.last_input_tokens},
      {"last_latency_ms", s.last_latency_ms ? Json(*s.last_latency_ms) : Json()},
      {"last_output_tokens", s.last_output_tokens},
      {"last_success_at", opt_time(s.last_success_at)},
      {"last_turn_at", opt_time(s.last_turn_at)},
      {"turns_err", s.turns_err},
      {"turns_ok", s.turns_ok},
  };
}

Json fallback_models_json(const std::vector<types::FallbackModel>& models) {
  Json out = Json::array();
  for (const auto& f : models)
    out.push_back(Json{{"api_key_env", f.api_key_env ? Json(*f.api_key_env) : Json()},
                       {"base_url", f.base_url ? Json(*f.base_url) : Json()},
                       {"model", f.model},
                       {"provider", f.provider}});
  return out;
}

// The query's `omit`; a query naming it twice is the framework's refusal.
std::expected<std::optional<std::string>, Response> omit_query(const Request& req) {
  auto query = req.query();
  int seen = 0;
  for (std::string_view rest = query ? *query : std::string_view(); !rest.empty();) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (percent_decode(pair.substr(0, pair.find('='))) == "omit") ++seen;
  }
  if (seen > 1)
    return std::unexpected(Response::text(400, "Failed to deserialize query string: duplicate field `omit`"));
  return query_value(req, "omit");
}

}  // namespace

bool get_agent_query_omits_field(const std::optional<std::string>& omit, std::string_view key) {
  if (!omit) return false;
  std::string_view rest = *omit;
  while (true) {
    const auto comma = rest.find(',');
    if (base::utf8::trim(rest.substr(0, comma)) == key) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

asio::awaitable<Response> get_agent(AppStatePtr state, Request& req) {
  auto omit = omit_query(req);
  if (!omit) co_return std::move(omit.error());
  const std::string raw = path_param(req, "id");
  auto id = types::AgentId::from_str(raw);
  if (!id) co_return invalid_agent_id(req, kDetailPath, kListIdsHint);
  auto entry = state->kernel->registry().get(*id);
  if (!entry) co_return agent_not_found(req.request_id_or(), kDetailPath, raw, kDetailNotFoundHint);

  const auto plix = PlixRuntimeEngineFlags::read(*state);
  const auto& m = entry->manifest;
  Json detail{
      {"capabilities", {{"network", m.capabilities.network}, {"tools", m.capabilities.tools}}},
      {"created_at", rfc3339_with_offset(entry->created_at)},
      {"description", m.description},
      {"fallback_models", fallback_models_json(m.fallback_models)},
      {"id", entry->id.to_string()},
      {"identity", agent_identity_json(entry->identity)},
      {"max_iterations", m.autonomous ? Json(m.autonomous->max_iterations) : Json()},
      {"mcp_servers", m.mcp_servers},
      {"mcp_servers_mode", m.mcp_servers.empty() ? "all" : "allowlist"},
      {"mission_capability", m.mission.enabled},
      {"mode", base::enum_to_string(entry->mode)},
      {"model", {{"model", m.model.model}, {"provider", m.model.provider}}},
      {"name", entry->name},
      {"native_planner_enabled", manifest_native_planner_enabled(m)},
      {"plix_runtime_engine", m.plix_runtime_engine},
      {"plix_runtime_engine_compiled", plix.compiled},
      {"plix_runtime_engine_effective", plix.effective_for(m.plix_runtime_engine)},
      {"plix_runtime_engine_env_disabled", plix.env_disabled},
      {"plix_runtime_engine_forced_by_env", plix.forced_by_env},
      {"profile", m.profile ? Json(base::enum_to_string(*m.profile)) : Json()},
      {"session_id", entry->session_id.to_string()},
      {"skills", m.skills},
      {"skills_mode", m.skills.empty() ? "all" : "allowlist"},
      {"state", types::display_name(entry->state)},
      {"system_prompt", m.model.system_prompt},
      {"tags", m.tags},
      {"tool_allowlist", m.tool_allowlist},
      {"tool_blocklist", m.tool_blocklist},
      {"turn_stats", turn_stats_json(entry->turn_stats)},
  };
  if (!get_agent_query_omits_field(*omit, "manifest_toml")) {
    auto toml = base::to_toml(m);
    if (!toml) api_log()->warn("Failed to serialize manifest to TOML for GET /api/agents/:id error={}", toml.error());
    detail["manifest_toml"] = toml ? std::move(*toml) : std::string();
  }
  // The kernel looks the agent up again: one removed meanwhile gives null.
  detail["scheduled_plix_host_adapter"] = state->kernel->scheduled_plix_host_adapter_info(*id);
  co_return json_reply(200, detail);
}

}  // namespace kestovan::api::routes
