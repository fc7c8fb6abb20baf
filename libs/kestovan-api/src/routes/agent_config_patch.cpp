#include "routes/agent_config_patch.hpp"

#include <fmt/format.h>

#include "kestovan/base/record.hpp"
#include "kestovan/base/utf8.hpp"
#include "routes/agent_settings_support.hpp"
#include "routes/route_support.hpp"

namespace kestovan::api::routes {

namespace asio = boost::asio;
using Json = nlohmann::json;

std::optional<std::string> patch_merge_identity_opt(const std::optional<std::string>& patch,
                                                    const std::optional<std::string>& current) {
  if (!patch) return current;
  if (patch->empty()) return std::nullopt;
  return patch;
}

namespace {

constexpr std::string_view kConfigPath = "/api/agents/:id/config";
constexpr std::string_view kIdentityPath = "/api/agents/:id/identity";
constexpr std::string_view kPatchPath = "/api/agents/:id";
constexpr std::string_view kUpdatePath = "/api/agents/:id/update";
constexpr std::string_view kListAgentsHint = "Use GET /api/agents to list agents.";
constexpr std::string_view kPickAgentHint = "Spawn an agent or pick a valid id from GET /api/agents.";

constexpr std::size_t kMaxNameChars = 256;
constexpr std::size_t kMaxDescriptionChars = 4096;
constexpr std::size_t kMaxSystemPromptChars = 65536;
constexpr std::uint32_t kMaxIterations = 10000;

struct IdentityFields {
  std::optional<std::string> emoji, avatar_url, color, archetype, vibe, greeting_style;

  bool any() const { return emoji || avatar_url || color || archetype || vibe || greeting_style; }
  types::AgentIdentity merged(const types::AgentIdentity& current) const {
    return types::AgentIdentity{
        .emoji = patch_merge_identity_opt(emoji, current.emoji),
        .avatar_url = patch_merge_identity_opt(avatar_url, current.avatar_url),
        .color = patch_merge_identity_opt(color, current.color),
        .archetype = patch_merge_identity_opt(archetype, current.archetype),
        .vibe = patch_merge_identity_opt(vibe, current.vibe),
        .greeting_style = patch_merge_identity_opt(greeting_style, current.greeting_style),
    };
  }
};

// The six identity members, read alike by the identity route and the configuration patch.
#define KESTOVAN_IDENTITY_MEMBERS(R)                                                                           \
  base::field("emoji", &R::emoji), base::field("avatar_url", &R::avatar_url), base::field("color", &R::color), \
      base::field("archetype", &R::archetype), base::field("vibe", &R::vibe),                                  \
      base::field("greeting_style", &R::greeting_style)

struct UpdateIdentityRequest : IdentityFields {
  static constexpr std::string_view record_name = "UpdateIdentityRequest";
  static constexpr auto fields = base::record_fields(KESTOVAN_IDENTITY_MEMBERS(UpdateIdentityRequest));
};

struct PatchAgentConfigRequest : IdentityFields {
  std::optional<std::string> name, description, system_prompt, model, provider, api_key_env, base_url;
  std::optional<std::vector<types::FallbackModel>> fallback_models;
  std::optional<std::uint32_t> max_iterations;
  std::optional<bool> plix_runtime_engine, native_planner_enabled;

  static constexpr std::string_view record_name = "PatchAgentConfigRequest";
  static constexpr auto fields = base::record_fields(
      base::field("name", &PatchAgentConfigRequest::name),
      base::field("description", &PatchAgentConfigRequest::description),
      base::field("system_prompt", &PatchAgentConfigRequest::system_prompt),
      KESTOVAN_IDENTITY_MEMBERS(PatchAgentConfigRequest), base::field("model", &PatchAgentConfigRequest::model),
      base::field("provider", &PatchAgentConfigRequest::provider),
      base::field("api_key_env", &PatchAgentConfigRequest::api_key_env),
      base::field("base_url", &PatchAgentConfigRequest::base_url),
      base::field("fallback_models", &PatchAgentConfigRequest::fallback_models),
      base::field("max_iterations", &PatchAgentConfigRequest::max_iterations),
      base::field("plix_runtime_engine", &PatchAgentConfigRequest::plix_runtime_engine),
      base::field("native_planner_enabled", &PatchAgentConfigRequest::native_planner_enabled));
};

#undef KESTOVAN_IDENTITY_MEMBERS

struct AgentUpdateRequest {
  std::string manifest_toml;
  static constexpr std::string_view record_name = "AgentUpdateRequest";
  static constexpr auto fields =
      base::record_fields(base::field("manifest_toml", &AgentUpdateRequest::manifest_toml).required());
};

Response settings_error(const Request& req, std::string_view path, unsigned status, std::string_view text,
                        std::string detail, std::optional<std::string_view> hint = std::nullopt) {
  return api_json_error(status, req.request_id_or(), path, text, std::move(detail), hint);
}

// The colour and avatar rules both identity routes apply before anything changes.
std::optional<Response> identity_refusal(const Request& req, std::string_view path, const IdentityFields& f) {
  if (f.color && !f.color->empty() && !f.color->starts_with('#'))
    return settings_error(req, path, 400, "Invalid color", "Color must be a hex code starting with '#'.");
  if (f.avatar_url && !f.avatar_url->empty() && !f.avatar_url->starts_with("http://") &&
      !f.avatar_url->starts_with("https://") && !f.avatar_url->starts_with("data:"))
    return settings_error(req, path, 400, "Invalid avatar URL", "Avatar URL must be http(s) or a data URI.");
  return std::nullopt;
}

std::optional<Response> too_long(const Request& req, const std::optional<std::string>& value, std::size_t max,
                                 std::string_view error_text, std::string_view what) {
  if (!value || base::utf8::char_count(*value) <= max) return std::nullopt;
  return settings_error(req, kConfigPath, 413, error_text, fmt::format("{} exceeds max length ({} chars).", what, max));
}

Json ok_with_id(const std::string& raw) { return Json{{"agent_id", raw}, {"status", "ok"}}; }

}  // namespace

asio::awaitable<Response> patch_agent_config(AppStatePtr state, Request& req) {
  auto body = co_await read_record_body<PatchAgentConfigRequest>(req);
  if (!body) co_return std::move(body.error());
  const PatchAgentConfigRequest& p = *body;
  const std::string raw = path_param(req, "id");
  auto id = types::AgentId::from_str(raw);
  if (!id) co_return invalid_agent_id(req, kConfigPath, std::nullopt);

  // Every check comes before the first change, so a refused request leaves the agent as
  // it was.
  if (auto r = too_long(req, p.name, kMaxNameChars, "Name too long", "Name")) co_return std::move(*r);
  if (auto r = too_long(req, p.description, kMaxDescriptionChars, "Description too long", "Description"))
    co_return std::move(*r);
  if (auto r = too_long(req, p.system_prompt, kMaxSystemPromptChars, "System prompt too long", "System prompt"))
    co_return std::move(*r);
  if (auto r = identity_refusal(req, kConfigPath, p)) co_return std::move(*r);
  if (p.max_iterations && (*p.max_iterations < 1 || *p.max_iterations > kMaxIterations))
    co_return settings_error(req, kConfigPath, 400, "Invalid max_iterations",
                             "max_iterations must be between 1 and 10000.");

  auto& registry = state->kernel->registry();
  const std::string rid = req.request_id_or();
  auto not_found = [&] { return agent_not_found(rid, kConfigPath, raw, kListAgentsHint); };
  if (p.name && !p.name->empty()) {
    if (auto r = registry.update_name(*id, *p.name); !r)
      co_return settings_error(req, kConfigPath, 409, "Name update failed", r.error().to_string());
  }
  if (p.description && !p.description->empty() && !registry.update_description(*id, *p.description))
    co_return not_found();
  if (p.system_prompt && !p.system_prompt->empty() && !registry.update_system_prompt(*id, *p.system_prompt))
    co_return not_found();
  if (p.any()) {
    auto current = registry.get(*id);
    auto merged = p.merged(current ? current->identity : types::AgentIdentity{});
    if (!registry.update_identity(*id, std::move(merged))) co_return not_found();
  }
  if (p.model && !p.model->empty()) {
    std::optional<std::string> provider;
    if (p.provider && !p.provider->empty()) provider = p.provider;
    if (auto r = state->kernel->set_agent_model(*id, *p.model, std::move(provider)); !r)
      co_return settings_error(req, kConfigPath, 500, "Model update failed", r.error());
  }
  if (p.fallback_models && !registry.update_fallback_models(*id, *p.fallback_models)) co_return not_found();
  if (p.max_iterations && !registry.update_max_iterations(*id, *p.max_iterations)) co_return not_found();
  if (p.plix_runtime_engine && !registry.update_plix_runtime_engine(*id, *p.plix_runtime_engine)) co_return not_found();
  if (p.native_planner_enabled && !registry.update_native_planner_mode(*id, *p.native_planner_enabled))
    co_return not_found();

  persist_agent(*state, *id, true, SaveFailure::Log);
  co_return json_reply(200, ok_with_id(raw));
}

asio::awaitable<Response> update_agent_identity(AppStatePtr state, Request& req) {
  auto body = co_await read_record_body<UpdateIdentityRequest>(req);
  if (!body) co_return std::move(body.error());
  const std::string raw = path_param(req, "id");
  auto id = types::AgentId::from_str(raw);
  if (!id) co_return invalid_agent_id(req, kIdentityPath, std::nullopt);
  if (auto r = identity_refusal(req, kIdentityPath, *body)) co_return std::move(*r);

  auto& registry = state->kernel->registry();
  auto current = registry.get(*id);
  auto merged = body->merged(current ? current->identity : types::AgentIdentity{});
  if (!registry.update_identity(*id, std::move(merged)))
    co_return agent_not_found(req.request_id_or(), kIdentityPath, raw, kListAgentsHint);
  persist_agent(*state, *id, true);
  co_return json_reply(200, ok_with_id(raw));
}

asio::awaitable<Response> patch_agent(AppStatePtr state, Request& req) {
  auto body = co_await read_json_body(req);
  if (!body) co_return std::move(body.error());
  const std::string raw = path_param(req, "id");
  auto id = types::AgentId::from_str(raw);
  if (!id) co_return invalid_agent_id(req, kPatchPath, kListIdsHint);
  auto& registry = state->kernel->registry();
  if (!registry.get(*id)) co_return agent_not_found(req.request_id_or(), kPatchPath, raw, kPickAgentHint);

  if (auto name = string_member(*body, "name")) {
    if (auto r = registry.update_name(*id, *name); !r)
      co_return settings_error(req, kPatchPath, 400, "Agent name update failed", r.error().to_string(),
                               "Check naming rules and uniqueness.");
  }
  if (auto description = string_member(*body, "description")) {
    if (auto r = registry.update_description(*id, *description); !r)
      co_return settings_error(req, kPatchPath, 400, "Agent description update failed", r.error().to_string());
  }
  if (auto model = string_member(*body, "model")) {
    auto provider = string_member(*body, "provider");
    if (auto r = state->kernel->set_agent_model(*id, *model, std::move(provider)); !r)
      co_return settings_error(req, kPatchPath, 400, "Agent model update failed", r.error(),
                               "Verify provider/model in config and GET /api/providers.");
  }
  if (auto prompt = string_member(*body, "system_prompt")) {
    if (auto r = registry.update_system_prompt(*id, *prompt); !r)
      co_return settings_error(req, kPatchPath, 400, "System prompt update failed", r.error().to_string());
  }

  auto entry = persist_agent(*state, *id, true);
  if (!entry)
    co_return settings_error(req, kPatchPath, 500, "Agent vanished during update",
                             "Registry lost the agent while updating \u2014 inconsistent state.",
                             "Retry the request or restart the daemon if this persists.");
  co_return json_reply(200, Json{{"agent_id", id->to_string()}, {"name", entry->name}, {"status", "ok"}});
}

asio::awaitable<Response> update_agent(AppStatePtr state, Request& req) {
  auto body = co_await read_record_body<AgentUpdateRequest>(req);
  if (!body) co_return std::move(body.error());
  const std::string raw = path_param(req, "id");
  auto id = types::AgentId::from_str(raw);
  if (!id) co_return invalid_agent_id(req, kUpdatePath, kListIdsHint);
  if (!state->kernel->registry().get(*id))
    co_return agent_not_found(req.request_id_or(), kUpdatePath, raw, kPickAgentHint);
  auto manifest = base::from_toml<types::AgentManifest>(body->manifest_toml);
  if (!manifest)
    co_return settings_error(req, kUpdatePath, 400, "Invalid manifest", manifest.error().to_string(),
                             "Fix agent.toml syntax and retry.");

  auto updated = state->kernel->apply_agent_manifest_update(*id, std::move(*manifest));
  if (!updated) {
    using Kind = ApiKernel::ManifestUpdateError::Kind;
    const std::string text = updated.error().text;
    switch (updated.error().kind) {
      case Kind::NotFound:
        co_return settings_error(req, kUpdatePath, 404, "Agent not found", text, kListIdsHint);
      case Kind::NameMismatch:
        co_return settings_error(req, kUpdatePath, 400, "Manifest rejected", text,
                                 "The manifest name must match the agent. Use PATCH /api/agents/:id to rename.");
      case Kind::Other:
        break;
    }
    co_return settings_error(req, kUpdatePath, 500, "Manifest update failed", text, "Check daemon logs and retry.");
  }
  // A whole manifest: its schedule, capabilities, tools, policy and mission reach the file too.
  write_back(*state, *updated, AgentTomlScope::WholeManifest);
  co_return json_reply(200, Json{{"agent_id", raw},
                                 {"name", updated->name},
                                 {"note",
                                  "Manifest applied to the running kernel and persisted. Autonomous schedule loops "
                                  "(continuous / periodic / proactive triggers) were reloaded without a daemon "
                                  "restart. Session memory was cleared for safety."},
                                 {"status", "ok"}});
}

}  // namespace kestovan::api::routes
