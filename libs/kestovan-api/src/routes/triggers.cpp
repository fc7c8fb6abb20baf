#include "routes/triggers.hpp"

#include <fmt/format.h>

#include "api_log.hpp"
#include "routes/route_support.hpp"

namespace kestovan::api::routes {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kTriggersPath = "/api/triggers";
constexpr std::string_view kTriggerPath = "/api/triggers/:id";

std::optional<base::Uuid> trigger_id_of(const Request& req) {
  auto id = types::parse_uuid(path_param(req, "id"));
  if (!id) return std::nullopt;
  return *id;
}

Response invalid_trigger_id(const Request& req) {
  return api_json_error(400, req.request_id_or(), kTriggerPath, "Invalid trigger ID",
                        "Trigger id must be a valid UUID.", "Use GET /api/triggers to list ids.");
}

Response trigger_not_found(const Request& req) {
  return api_json_error(404, req.request_id_or(), kTriggerPath, "Trigger not found",
                        fmt::format("No trigger registered for id {}.", path_param(req, "id")),
                        "List triggers with GET /api/triggers.");
}

// Registration times are shown with a numeric zero offset.
Json with_offset_times(Json triggers) {
  for (auto& t : triggers) {
    auto it = t.find("created_at");
    if (it == t.end() || !it->is_string()) continue;
    std::string text = it->get<std::string>();
    if (text.ends_with('Z')) text.replace(text.size() - 1, 1, "+00:00");
    *it = text;
  }
  return triggers;
}

}  // namespace

asio::awaitable<Response> list_triggers(AppStatePtr state, Request& req) {
  std::optional<types::AgentId> agent;
  // A malformed agent id lists every trigger, as no agent id does.
  if (auto raw = query_value(req, "agent_id"))
    if (auto parsed = types::AgentId::from_str(*raw)) agent = *parsed;
  co_return json_reply(200, with_offset_times(state->kernel->list_triggers(agent)));
}

asio::awaitable<Response> create_trigger(AppStatePtr state, Request& req) {
  auto body = co_await read_json_body(req);
  if (!body) co_return std::move(body.error());
  const auto rid = req.request_id_or();
  const Json& b = *body;
  const auto owner = b.is_object() ? b.find("agent_id") : b.end();
  if (!b.is_object() || owner == b.end() || !owner->is_string())
    co_return api_json_error(400, rid, kTriggersPath, "Missing agent_id", "JSON body must include 'agent_id' (UUID).",
                             "Use an agent id from GET /api/agents.");
  auto agent = types::AgentId::from_str(owner->get<std::string>());
  if (!agent)
    co_return api_json_error(400, rid, kTriggersPath, "Invalid agent_id", "agent_id must be a valid UUID.",
                             "Use GET /api/agents to list valid ids.");
  const auto pattern_value = b.find("pattern");
  if (pattern_value == b.end())
    co_return api_json_error(400, rid, kTriggersPath, "Missing pattern", "JSON body must include a 'pattern' object.",
                             "Define when the trigger should fire (event type, filters, etc.).");
  auto pattern = kernel::TriggerPattern::from_json(*pattern_value);
  if (!pattern) {
    api_log()->warn("Invalid trigger pattern: {}", pattern.error());
    co_return api_json_error(400, rid, kTriggersPath, "Invalid trigger pattern",
                             fmt::format("Could not parse pattern: {}", pattern.error()),
                             "See TriggerPattern schema in the API docs / kernel types.");
  }
  std::string prompt(kDefaultTriggerPrompt);
  if (auto it = b.find("prompt_template"); it != b.end() && it->is_string()) prompt = it->get<std::string>();
  std::uint64_t max_fires = 0;
  if (auto it = b.find("max_fires"); it != b.end() && it->is_number_unsigned()) max_fires = it->get<std::uint64_t>();
  auto id = state->kernel->register_trigger(*agent, std::move(*pattern), std::move(prompt), max_fires);
  if (!id) {
    api_log()->warn("Trigger registration failed: {}", id.error());
    co_return api_json_error(404, rid, kTriggersPath, "Trigger registration failed", id.error(),
                             "Verify the agent exists and is running.");
  }
  co_return json_reply(201, Json{{"trigger_id", id->to_string()}, {"agent_id", agent->to_string()}});
}

asio::awaitable<Response> update_trigger(AppStatePtr state, Request& req) {
  auto body = co_await read_json_body(req);
  if (!body) co_return std::move(body.error());
  const auto id = trigger_id_of(req);
  if (!id) co_return invalid_trigger_id(req);
  const auto it = body->is_object() ? body->find("enabled") : body->end();
  if (!body->is_object() || it == body->end() || !it->is_boolean())
    co_return api_json_error(400, req.request_id_or(), kTriggerPath, "Missing enabled field",
                             "JSON body must include boolean 'enabled'.",
                             "Send {\"enabled\": true} or {\"enabled\": false}.");
  const bool enabled = it->get<bool>();
  if (!state->kernel->set_trigger_enabled(*id, enabled)) co_return trigger_not_found(req);
  co_return json_reply(200, Json{{"status", "updated"}, {"trigger_id", path_param(req, "id")}, {"enabled", enabled}});
}

asio::awaitable<Response> delete_trigger(AppStatePtr state, Request& req) {
  const auto id = trigger_id_of(req);
  if (!id) co_return invalid_trigger_id(req);
  if (!state->kernel->remove_trigger(*id)) co_return trigger_not_found(req);
  co_return json_reply(200, Json{{"status", "removed"}, {"trigger_id", path_param(req, "id")}});
}

}  // namespace kestovan::api::routes
