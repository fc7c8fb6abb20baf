// The placeholder inference-service client: wire reading, the session codecs and the
// non-streaming driver.

#include "kestovan/runtime/agent_loop/neighbours/native_infer.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>

#include "drivers/native_infer.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/base/crypto.hpp"
#include "kestovan/runtime/agent_loop/planner_mode.hpp"
#include "kestovan/runtime/env.hpp"
#include "kestovan/runtime/infer/infer_tool_patch.hpp"

namespace kestovan::runtime::agent_loop {

namespace {

using json = nlohmann::json;

// Members of a request that are not part of its static bundle.
constexpr std::array<std::string_view, 3> kPerTurnMembers{"request_id", "messages", "mid_workflow"};

// Static members a patch may replace, and those it may clear.
constexpr std::array<std::string_view, 9> kPatchMembers{
    "constraints",           "policy",         "model",
    "graph_context",         "agent_snapshot", "repair_context",
    "planner_context_hints", "tool_surface",   "tool_patch_profiles"};
constexpr std::array<std::string_view, 7> kClearable{"graph_context",         "agent_snapshot", "repair_context",
                                                     "planner_context_hints", "tool_surface",   "tool_patch_profiles",
                                                     "sticky_workflow"};

bool is_per_turn(std::string_view key) {
  for (auto k : kPerTurnMembers)
    if (k == key) return true;
  return false;
}

json static_members(const InferRequest& request) {
  json out = json::object();
  if (!request.body.is_object()) return out;
  for (const auto& [key, value] : request.body.items())
    if (!is_per_turn(key)) out[key] = value;
  return out;
}

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::expected<json, std::string> parse_object(std::string_view body) {
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected(std::string("response body is not JSON"));
  if (!parsed.is_object()) return std::unexpected(std::string("response body is not a JSON object"));
  return parsed;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::expected<InferResponse, std::string> parse_infer_response(std::string_view body) {
  auto parsed = parse_object(body);
  if (!parsed) return std::unexpected(parsed.error());
  const json& j = *parsed;
  const auto output = j.find("output");
  if (output == j.end() || !output->is_object()) return std::unexpected(std::string("missing field `output`"));
  const auto validation = j.find("validation");
  if (validation == j.end() || !validation->is_object())
    return std::unexpected(std::string("missing field `validation`"));
  const auto ok = validation->find("tool_calls_ok");
  if (ok == validation->end() || !ok->is_boolean())
    return std::unexpected(std::string("missing field `tool_calls_ok`"));
  InferResponse r;
  r.tool_calls_ok = ok->get<bool>();
  if (const json* details = member(*validation, "violation_details"); details && details->is_array()) {
    for (const auto& d : *details) {
      const json* code = member(d, "code");
      r.violation_codes.push_back(code && code->is_string() ? code->get<std::string>() : std::string());
    }
  }
  if (const json* usage = member(j, "usage"); usage && usage->is_object()) {
    if (const json* in = member(*usage, "input_tokens"); in && in->is_number_unsigned())
      r.input_tokens = in->get<std::uint64_t>();
    if (const json* out = member(*usage, "output_tokens"); out && out->is_number_unsigned())
      r.output_tokens = out->get<std::uint64_t>();
  }
  if (const json* structured = member(*output, "structured")) r.structured = *structured;
  return r;
}

std::expected<InferSessionCreateResponse, std::string> parse_infer_session_create_response(std::string_view body) {
  auto parsed = parse_object(body);
  if (!parsed) return std::unexpected(parsed.error());
  const json& j = *parsed;
  InferSessionCreateResponse r;
  const json* id = member(j, "session_id");
  auto uuid = id && id->is_string() ? base::Uuid::parse(id->get<std::string>()) : std::nullopt;
  if (!uuid) return std::unexpected(std::string("missing or invalid field `session_id`"));
  r.session_id = *uuid;
  const json* version = member(j, "bundle_version");
  if (!version || !version->is_number_unsigned())
    return std::unexpected(std::string("missing or invalid field `bundle_version`"));
  r.bundle_version = version->get<std::uint64_t>();
  const json* hash = member(j, "bundle_content_hash");
  if (!hash || !hash->is_string()) return std::unexpected(std::string("missing field `bundle_content_hash`"));
  r.bundle_content_hash = hash->get<std::string>();
  if (const json* snap = member(j, "snapshot_content_hash"); snap && snap->is_string())
    r.snapshot_content_hash = snap->get<std::string>();
  return r;
}

NativeToolPatch compute_native_infer_tool_patch(const InferRequest& request, const std::vector<std::string>& names) {
  NativeToolPatch out;
  const json* sticky = member(request.body, "sticky_workflow");
  const json* enabled = sticky ? member(*sticky, "enabled") : nullptr;
  const json* tools = sticky ? member(*sticky, "tool_names") : nullptr;
  if (!enabled || !enabled->is_boolean() || !enabled->get<bool>() || !tools || !tools->is_array() || tools->empty()) {
    out.tool_names = names;
    return out;
  }
  for (const auto& n : names) {
    for (const auto& t : *tools) {
      if (t.is_string() && t.get_ref<const std::string&>() == n) {
        out.tool_names.push_back(n);
        break;
      }
    }
  }
  out.tool_patch = json{{"mode", "freestyle"}, {"allowed_tools", out.tool_names}};
  return out;
}

std::optional<json> tool_surface_from_manifest_metadata(const std::map<std::string, json>& meta) {
  return drivers::tool_surface_from_manifest_metadata(meta);
}

const json& named_floor_profiles() {
  static const json profiles = json(infer_tool_patch::named_floor_profiles());
  return profiles;
}

std::string infer_request_static_fingerprint(const InferRequest& request) {
  // nlohmann's object keeps members in key order, so equal static parts give equal texts.
  json canonical = static_members(request);
  for (const char* key : {"tool_surface", "tool_patch_profiles", "sticky_workflow"})
    if (!canonical.contains(key)) canonical[key] = nullptr;
  const std::string text = canonical.dump(-1, ' ', false, json::error_handler_t::replace);
  return base::sha256_hex(text).substr(0, 16);
}

json infer_session_create_body_from_infer_request(const InferRequest& request) {
  json bundle = static_members(request);
  bundle.erase("sticky_workflow");
  if (auto c = bundle.find("constraints"); c != bundle.end() && c->is_object()) {
    auto contracts = c->find("tool_contracts");
    if (contracts != c->end() && contracts->is_array() && !contracts->empty()) {
      bundle["tool_registry"] = *contracts;
      (*c)["tool_contracts"] = json::array();
    }
  }
  json body = json::object();
  body["static_bundle"] = std::move(bundle);
  body["messages"] = request.body.value("messages", json::array());
  body["request_id"] = request.body.value("request_id", json());
  return body;
}

std::optional<std::string> persist_baseline_json(const InferRequest& request) {
  if (!request.body.is_object()) return std::nullopt;
  return static_members(request).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<InferRequest> parse_baseline_json(std::string_view text) {
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return InferRequest{std::move(parsed)};
}

std::optional<json> try_build_infer_session_patch(std::uint64_t previous_bundle_version,
                                                  const std::optional<std::string>& tenant_id,
                                                  const InferRequest& baseline, const InferRequest& request) {
  const json before = static_members(baseline);
  const json after = static_members(request);
  if (before == after) return std::nullopt;
  // The session, tenant and backend choice are fixed for a session's life: a change needs a new one.
  for (const char* fixed : {"session", "tenant_id", "backend_preference"})
    if (before.value(fixed, json()) != after.value(fixed, json())) return std::nullopt;
  json patch = json::object();
  patch["previous_bundle_version"] = previous_bundle_version;
  for (auto key : kPatchMembers) {
    const json* b = member(before, key);
    const json* a = member(after, key);
    if (a && (!b || *a != *b)) patch[std::string(key)] = *a;
  }
  if (tenant_id) patch["tenant_id"] = *tenant_id;
  for (auto key : kClearable) {
    const bool removed = member(before, key) && !member(after, key);
    patch["clear_" + std::string(key)] = removed;
  }
  if (const json* sticky = member(after, "sticky_workflow")) patch["sticky_workflow"] = *sticky;
  return patch;
}

NativeInferDriver::NativeInferDriver(std::string base_url, std::optional<std::string> api_key, base::HttpClient client)
    : base_url_(std::move(base_url)), api_key_(std::move(api_key)), client_(std::move(client)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

std::optional<std::string> NativeInferDriver::control_plane_api_key_from_env() {
  for (const char* name : {"TESSIK_NATIVE_INFER_API_KEY", "TESSIK_API_KEY"}) {
    auto v = env_var(name);
    if (v && !base::ascii_trim(*v).empty()) return std::string(base::ascii_trim(*v));
  }
  return std::nullopt;
}

bool NativeInferDriver::infer_session_protocol_enabled(std::string_view provider,
                                                       const std::optional<std::string>& provider_url,
                                                       std::string_view model) {
  if (!planner_mode::provider_is_plix_inference_server(provider, provider_url)) return false;
  if (!planner_mode::plixlang_native_infer_stack(provider, model)) return false;
  auto mode = env_var("TESSIK_INFER_SESSION_MODE");
  if (!mode) return true;
  const std::string v = base::ascii_lower(base::ascii_trim(*mode));
  return v.empty() || v == "1" || v == "on" || v == "yes" || v == "true" || v == "exp" || v == "experimental";
}

base::HttpRequest NativeInferDriver::request(std::string method, std::string_view path, std::string body) const {
  base::HttpRequest r;
  r.method = std::move(method);
  r.url = base_url_ + std::string(path);
  if (!body.empty()) {
    r.body = std::move(body);
    r.header("Content-Type", "application/json");
  }
  if (api_key_ && !api_key_->empty()) r.header("Authorization", "Bearer " + *api_key_, true);
  return r;
}

boost::asio::awaitable<std::expected<std::string, llm::LlmError>> NativeInferDriver::send(
    base::HttpRequest request) const {
  auto sent = co_await client_.send(std::move(request));
  if (!sent) co_return std::unexpected(llm::LlmError::http(sent.error().message));
  if (!sent->is_success()) co_return std::unexpected(llm::LlmError::api(sent->status, std::move(sent->body)));
  co_return std::move(sent->body);
}

boost::asio::awaitable<std::expected<InferResponse, llm::LlmError>> NativeInferDriver::infer_with_stream(
    InferRequest request, std::optional<llm::StreamSender>) const {
  auto req =
      this->request("POST", "/tessik/v1/infer", request.body.dump(-1, ' ', false, json::error_handler_t::replace));
  auto body = co_await send(std::move(req));
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto parsed = parse_infer_response(*body);
  if (!parsed) co_return std::unexpected(llm::LlmError::parse(std::move(parsed.error())));
  co_return std::move(*parsed);
}

boost::asio::awaitable<std::expected<InferResponse, llm::LlmError>> NativeInferDriver::turn_infer_with_stream(
    base::Uuid session_id, json turn, std::optional<llm::StreamSender>) const {
  const std::string path = fmt::format("/tessik/v1/infer/session/{}/turn", session_id.to_string());
  auto req = this->request("POST", path, turn.dump(-1, ' ', false, json::error_handler_t::replace));
  auto body = co_await send(std::move(req));
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto parsed = parse_infer_response(*body);
  if (!parsed) co_return std::unexpected(llm::LlmError::parse(std::move(parsed.error())));
  co_return std::move(*parsed);
}

boost::asio::awaitable<void> NativeInferDriver::delete_infer_session(base::Uuid session_id,
                                                                     std::optional<std::string> tenant) const {
  std::string path = fmt::format("/tessik/v1/infer/session/{}", session_id.to_string());
  if (tenant && !base::ascii_trim(*tenant).empty()) path += "?tenant_id=" + percent_encode(*tenant);
  auto req = this->request("DELETE", path, {});
  auto sent = co_await client_.send(std::move(req));
  (void)sent;
}

}  // namespace kestovan::runtime::agent_loop
