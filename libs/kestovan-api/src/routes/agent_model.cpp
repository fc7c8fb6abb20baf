#include "routes/agent_model.hpp"

#include "kestovan/base/record.hpp"
#include "kestovan/types/agent_state.hpp"
#include "routes/agent_settings_support.hpp"
#include "routes/route_support.hpp"

namespace kestovan::api::routes {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kModelPath = "/api/agents/:id/model";
constexpr std::string_view kModePath = "/api/agents/:id/mode";
constexpr std::string_view kStopPath = "/api/agents/:id/stop";

struct SetModeRequest {
  types::AgentMode mode = types::AgentMode::Full;
  static constexpr std::string_view record_name = "SetModeRequest";
  static constexpr auto fields = base::record_fields(base::field("mode", &SetModeRequest::mode).required());
};

}  // namespace

asio::awaitable<Response> set_model(AppStatePtr state, Request& req) {
  auto body = co_await read_json_body(req);
  if (!body) co_return std::move(body.error());
  auto id = types::AgentId::from_str(path_param(req, "id"));
  if (!id) co_return invalid_agent_id(req, kModelPath, kListIdsHint);
  auto model = string_member(*body, "model");
  if (!model || model->empty())
    co_return api_json_error(400, req.request_id_or(), kModelPath, "Missing model",
                             "JSON body must include non-empty 'model'.", "Optional 'provider' overrides resolution.");
  auto provider = string_member(*body, "provider");
  if (auto r = state->kernel->set_agent_model(*id, *model, std::move(provider)); !r)
    co_return api_json_error(500, req.request_id_or(), kModelPath, "Set model failed", r.error(),
                             "Verify the model exists in GET /api/models.");
  Json reply{{"model", *model}, {"provider", ""}, {"status", "ok"}};
  if (auto entry = state->kernel->registry().get(*id)) {
    write_back(*state, *entry);
    reply["model"] = entry->manifest.model.model;
    reply["provider"] = entry->manifest.model.provider;
  }
  co_return json_reply(200, reply);
}

asio::awaitable<Response> set_agent_mode(AppStatePtr state, Request& req) {
  auto body = co_await read_record_body<SetModeRequest>(req);
  if (!body) co_return std::move(body.error());
  const std::string raw = path_param(req, "id");
  auto id = types::AgentId::from_str(raw);
  if (!id) co_return invalid_agent_id(req, kModePath, kListIdsHint);
  if (!state->kernel->registry().set_mode(*id, body->mode))
    co_return agent_not_found(req.request_id_or(), kModePath, raw,
                              "Spawn an agent or pick a valid id from GET /api/agents.");
  co_return json_reply(200, Json{{"agent_id", raw}, {"mode", base::enum_to_string(body->mode)}, {"status", "updated"}});
}

asio::awaitable<Response> stop_agent(AppStatePtr state, Request& req) {
  auto id = types::AgentId::from_str(path_param(req, "id"));
  if (!id) co_return invalid_agent_id(req, kStopPath, kListIdsHint);
  const bool cancelled = state->kernel->stop_agent_run(*id);
  co_return json_reply(200, Json{{"message", cancelled ? "Run cancelled" : "No active run"}, {"status", "ok"}});
}

}  // namespace kestovan::api::routes
