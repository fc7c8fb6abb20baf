#include "routes/agents.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "api_log.hpp"
#include "json_large_stack/json_large_stack.hpp"
#include "kestovan/api/channel_bridge/channel_bridge.hpp"
#include "kestovan/api/routes/api_error.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/agent_workspace.hpp"
#include "kestovan/runtime/llm/model_catalog.hpp"
#include "kestovan/types/agent_state.hpp"
#include "kestovan/types/model_catalog.hpp"
#include "routes/health.hpp"
#include "server/json_body.hpp"

namespace kestovan::api::routes {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;

bool manifest_native_planner_enabled(const types::AgentManifest& m) {
  auto it = m.metadata.find("planner_mode");
  if (it == m.metadata.end() || !it->second.is_string()) return false;
  auto v = base::ascii_lower(base::utf8::trim(it->second.get_ref<const std::string&>()));
  return v == "true" || v == "on";
}

namespace {
Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
}  // namespace

PlixRuntimeEngineFlags PlixRuntimeEngineFlags::read(const AppState& state) {
  PlixRuntimeEngineFlags plix;
  if (state.counters.plix_integration_compile_flags) {
    auto flags = state.counters.plix_integration_compile_flags();
    if (auto it = flags.find("plix_runtime_engine"); flags.is_object() && it != flags.end() && it->is_boolean())
      plix.compiled = it->get<bool>();
  }
  const char* forced = std::getenv("PLIX_RUNTIME_ENGINE");
  plix.forced_by_env = forced && std::string_view(forced) == "1";
  plix.env_disabled =
      state.counters.plix_runtime_engine_env_disabled && state.counters.plix_runtime_engine_env_disabled();
  return plix;
}

Json agent_identity_json(const types::AgentIdentity& id) {
  return Json{{"archetype", opt_text(id.archetype)},
              {"avatar_url", opt_text(id.avatar_url)},
              {"color", opt_text(id.color)},
              {"emoji", opt_text(id.emoji)},
              {"greeting_style", opt_text(id.greeting_style)},
              {"vibe", opt_text(id.vibe)}};
}

namespace {

std::optional<std::string> relative_to_home(const fs::path& workspace, const fs::path& home) {
  auto w = workspace.lexically_normal();
  auto h = home.lexically_normal();
  auto wi = w.begin();
  for (auto hi = h.begin(); hi != h.end(); ++hi, ++wi) {
    if (hi->empty()) continue;  // a trailing separator
    if (wi == w.end() || *wi != *hi) return std::nullopt;
  }
  fs::path rest;
  for (; wi != w.end(); ++wi) rest /= *wi;
  auto text = rest.generic_string();
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

Json summary(const types::AgentEntry& e, const types::DefaultModelConfig& defaults, const fs::path& home,
             const PlixRuntimeEngineFlags& plix, const runtime::llm::ModelCatalog* catalog) {
  const auto& m = e.manifest;
  auto resolve = [](const std::string& v, const std::string& d) { return v.empty() || v == "default" ? d : v; };
  std::string provider = resolve(m.model.provider, defaults.provider);
  std::string model = resolve(m.model.model, defaults.model);
  std::string tier = "unknown";
  std::string auth = "unknown";
  if (catalog) {
    if (const auto* found = catalog->find_model(model)) tier = std::string(base::enum_to_string(found->tier));
    for (const auto& p : catalog->providers())
      if (p.id == provider) {
        auth = p.auth_status == types::AuthStatus::NotRequired ? "notrequired"
                                                               : std::string(base::enum_to_string(p.auth_status));
        break;
      }
  }
  Json workspace;
  Json rel;
  if (m.workspace) {
    workspace = base::utf8::escape_invalid(*m.workspace);
    if (auto r = relative_to_home(fs::path(*m.workspace), home)) rel = *r;
  }
  return Json{
      {"auth_status", auth},
      {"created_at", rfc3339_with_offset(e.created_at)},
      {"id", e.id.to_string()},
      {"identity", agent_identity_json(e.identity)},
      {"last_active", rfc3339_with_offset(e.last_active)},
      {"mission_capability", m.mission.enabled},
      {"mode", base::enum_to_string(e.mode)},
      {"model_name", model},
      {"model_provider", provider},
      {"model_tier", tier},
      {"name", e.name},
      {"native_planner_enabled", manifest_native_planner_enabled(m)},
      {"plix_runtime_engine", m.plix_runtime_engine},
      {"plix_runtime_engine_compiled", plix.compiled},
      {"plix_runtime_engine_effective", plix.effective_for(m.plix_runtime_engine)},
      {"plix_runtime_engine_env_disabled", plix.env_disabled},
      {"plix_runtime_engine_forced_by_env", plix.forced_by_env},
      {"profile", m.profile ? Json(base::enum_to_string(*m.profile)) : Json()},
      {"ready", e.state == types::AgentState::Running && auth != "missing"},
      {"state", types::display_name(e.state)},
      {"system_prompt", m.model.system_prompt},
      {"workspace", workspace},
      {"workspace_rel_home", rel},
  };
}

}  // namespace

Json build_list_agents_json(const AppState& state) {
  auto config = state.kernel->config();
  const auto plix = PlixRuntimeEngineFlags::read(state);
  Json list = Json::array();
  state.kernel->with_model_catalog([&](const runtime::llm::ModelCatalog* catalog) {
    for (const auto& e : state.kernel->registry().list())
      list.push_back(summary(e, config->default_model, config->home_dir, plix, catalog));
  });
  return list;
}

asio::awaitable<Response> list_agents(AppStatePtr state, Request&) {
  auto body = co_await build_value_then_serialize_on_large_stack(state, &build_list_agents_json, "[]");
  co_return Response::json(200, std::move(body));
}

// ---- spawn ----------------------------------------------------------------------------------

bool valid_template_name(std::string_view name) {
  if (name.empty()) return false;
  std::size_t pos = 0;
  while (pos < name.size()) {
    char32_t cp = base::utf8::decode(name, pos);
    if (cp != '-' && cp != '_' && !base::utf8::is_alphanumeric(cp)) return false;
  }
  return true;
}

namespace {

constexpr std::string_view kPath = "/api/agents";

std::optional<std::string> text_member(const Json& body, std::string_view key, bool& wrong_type) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    wrong_type = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::optional<std::string> read_utf8_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto text = ss.str();
  if (!base::utf8::is_valid(text)) return std::nullopt;
  return text;
}

}  // namespace

asio::awaitable<Response> spawn_agent(AppStatePtr state, Request& req) {
  auto body = co_await read_json_body(req);
  if (!body) co_return std::move(body.error());
  const auto rid = req.request_id_or();
  auto fail = [&](unsigned status, std::string_view error, std::string detail, std::string_view hint) {
    return api_json_error(status, rid, kPath, error, detail, hint);
  };
  if (!body->is_object())
    co_return Response::text(422, "Failed to deserialize the JSON body into the target type: expected an object");
  bool wrong_type = false;
  auto inline_toml = text_member(*body, "manifest_toml", wrong_type);
  auto tmpl = text_member(*body, "template", wrong_type);
  auto signed_manifest = text_member(*body, "signed_manifest", wrong_type);
  if (wrong_type)
    co_return Response::text(
        422, "Failed to deserialize the JSON body into the target type: invalid type, expected a string");

  std::string manifest_text;
  if (inline_toml && !base::utf8::trim(*inline_toml).empty()) {
    manifest_text = std::move(*inline_toml);
  } else if (!tmpl) {
    co_return fail(400, "Missing manifest", "Either 'manifest_toml' or 'template' is required in the JSON body.",
                   "Paste a manifest TOML or set template to a folder name under ~/.kestovan/agents/.");
  } else if (!valid_template_name(*tmpl)) {
    co_return fail(400, "Invalid template name",
                   "Template names may only contain letters, numbers, hyphens, and underscores.",
                   "Pick a template folder name under ~/.kestovan/agents/<name>/ without special characters.");
  } else {
    auto text = read_utf8_file(state->kernel->config()->home_dir / "agents" / *tmpl / "agent.toml");
    if (!text)
      co_return fail(
          404, "Template not found",
          fmt::format("No agent.toml at ~/.kestovan/agents/{}/agent.toml (or KESTOVAN_HOME equivalent).", *tmpl),
          "Copy an example into agents/ or pass manifest_toml in the request body.");
    manifest_text = std::move(*text);
  }
  if (manifest_text.size() > kMaxManifestBytes)
    co_return fail(413, "Manifest too large",
                   fmt::format("Manifest exceeds maximum size ({} bytes).", kMaxManifestBytes),
                   "Trim embedded assets or split into smaller manifests.");

  if (signed_manifest) {
    auto verified = state->kernel->verify_signed_manifest(*signed_manifest);
    if (!verified) {
      api_log()->warn("Manifest signature verification failed: {}", verified.error());
      state->kernel->audit("system", AuditAction::AuthAttempt, "manifest signature verification failed",
                           "error: " + verified.error());
      co_return fail(403, "Manifest signature verification failed",
                     "Signature or public key could not validate this manifest: " + verified.error(),
                     "Regenerate the signed manifest or disable signing for development.");
    }
    if (base::utf8::trim(*verified) != base::utf8::trim(manifest_text)) {
      api_log()->warn("Signed manifest content does not match manifest_toml");
      co_return fail(400, "Signed manifest mismatch", "Verified signed_manifest content does not match manifest_toml.",
                     "Ensure the TOML you sign is identical to manifest_toml.");
    }
  }

  auto manifest = base::from_toml<types::AgentManifest>(manifest_text);
  if (!manifest) {
    auto message = manifest.error().to_string();
    api_log()->warn("Invalid manifest TOML: {}", message);
    co_return fail(400, "Invalid manifest format", "TOML parse error: " + message,
                   "Validate agent.toml against the AgentManifest schema.");
  }
  auto name = manifest->name;
  if (auto problem = kernel::agent_name_problem(name))
    co_return fail(400, "Invalid agent name", *problem, "Pick a short name without path separators.");
  auto spawned = state->kernel->spawn_agent(std::move(*manifest));
  if (!spawned) {
    api_log()->warn("Spawn failed: {}", spawned.error());
    co_return fail(500, "Agent spawn failed", spawned.error(),
                   "Check kernel logs, provider configuration, and agent manifest constraints.");
  }
  register_agent_on_bridge(*state, name, *spawned);
  nlohmann::ordered_json reply;
  reply["agent_id"] = spawned->to_string();
  reply["name"] = name;
  co_return Response::json(201, base::compact_json(reply));
}

}  // namespace kestovan::api::routes
