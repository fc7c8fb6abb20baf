#include "kestovan/runtime/infer/planner_mode.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/runtime/env.hpp"

namespace kestovan::runtime::planner_mode {

namespace {

std::string trimmed_lower(std::string_view s) { return base::ascii_lower(base::ascii_trim(s)); }

bool strip_suffix(std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size() || s.compare(s.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  s.resize(s.size() - suffix.size());
  return true;
}

// "1" or "true" (any case), untrimmed.
bool tier_switch_on(std::string_view name) {
  auto v = env_var(name);
  return v && (*v == "1" || base::ascii_iequals(*v, "true"));
}

}  // namespace

bool plixlang_native_infer_stack(std::string_view provider, std::string_view model) {
  if (trimmed_lower(provider) != "plixlang") return false;
  const std::string m = trimmed_lower(model);
  return m == "plixlang" || m.starts_with("plixlang/");
}

bool provider_is_plix_inference_server(std::string_view provider, const std::optional<std::string>& base_url) {
  static constexpr std::array<std::string_view, 10> kIds{
      "plix",           "tessik",         "plix-infer",       "plixlang",           "tessik-infer",
      "plix-inference", "duskwell-infer", "tessik-inference", "duskwell-inference", "plix-inference-server"};
  std::string id = trimmed_lower(provider);
  for (char& c : id)
    if (c == '_') c = '-';
  for (auto k : kIds)
    if (id == k) return true;
  if (!base_url) return false;
  const std::string url = base::ascii_lower(*base_url);
  return url.find("/tessik/v1") != std::string::npos || url.find(":8787") != std::string::npos;
}

std::optional<std::string> native_infer_base_url() {
  auto v = env_var("TESSIK_NATIVE_INFER_URL");
  if (!v) return std::nullopt;
  auto t = base::ascii_trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string normalize_infer_base_url(std::string_view url) {
  std::string s(base::ascii_trim(url));
  while (!s.empty() && s.back() == '/') s.pop_back();
  while (strip_suffix(s, "/tessik/v1/infer")) {
  }
  while (strip_suffix(s, "/tessik/v1")) {
  }
  while (strip_suffix(s, "/v1")) {
  }
  return s;
}

std::optional<std::string> effective_native_infer_base_url(std::string_view provider,
                                                           const std::optional<std::string>& provider_url,
                                                           std::string_view model) {
  if (!plixlang_native_infer_stack(provider, model)) return std::nullopt;
  if (auto env = native_infer_base_url()) return normalize_infer_base_url(*env);
  if (provider_url && provider_is_plix_inference_server(provider, provider_url))
    return normalize_infer_base_url(*provider_url);
  return std::nullopt;
}

std::optional<bool> env_planner_override() {
  auto env = env_var("TESSIK_PLANNER_MODE");
  if (!env) return std::nullopt;
  const std::string v = trimmed_lower(*env);
  if (v == "1" || v == "on" || v == "true") return true;
  if (v == "0" || v == "off" || v == "false") return false;
  return std::nullopt;
}

bool resolve_planner_mode(const std::map<std::string, nlohmann::json>& metadata, std::string_view,
                          std::optional<types::ModelTier> tier, bool provider_is_inference_server) {
  if (auto forced = env_planner_override()) return *forced;
  if (auto it = metadata.find("planner_mode"); it != metadata.end() && it->second.is_string()) {
    const auto& text = it->second.get_ref<const std::string&>();
    const auto v = base::ascii_trim(text);
    if (v == "on" || v == "true") return true;
    if (v != "auto") return false;
  }
  if (!tier) return provider_is_inference_server;
  switch (*tier) {
    case types::ModelTier::Frontier:
    case types::ModelTier::Custom:
      return tier_switch_on("TESSIK_PLANNER_LARGE_MODELS");
    case types::ModelTier::Smart:
    case types::ModelTier::Balanced:
      return tier_switch_on("TESSIK_PLANNER_MEDIUM_MODELS");
    case types::ModelTier::Fast:
    case types::ModelTier::Local:
      return true;
  }
  return false;
}

}  // namespace kestovan::runtime::planner_mode

namespace kestovan::runtime::agent_loop {

PlannerMetrics& planner_metrics() { return audit::planner_metrics::counters(); }

PlannerEligibility resolve_planner_eligibility(const PlannerEligibilityInputs& in) {
  PlannerEligibility e;
  e.provider_url = in.provider_url;
  e.plixlang_stack = planner_mode::plixlang_native_infer_stack(in.provider, in.model);
  e.provider_is_inference_server = planner_mode::provider_is_plix_inference_server(in.provider, e.provider_url);
  e.native_infer_url = planner_mode::effective_native_infer_base_url(in.provider, e.provider_url, in.model);
  e.native_infer_url_env = planner_mode::native_infer_base_url();
  static const std::map<std::string, nlohmann::json> kNoMetadata;
  e.planner_mode_on =
      e.plixlang_stack && planner_mode::resolve_planner_mode(in.metadata ? *in.metadata : kNoMetadata, in.model,
                                                             in.model_tier, e.provider_is_inference_server);
  e.conversation_only_excludes_planner = in.conversation_only;
  e.graph_memory_present = in.graph_memory_present;
  const bool ready = e.planner_mode_on && e.native_infer_url && in.graph_memory_present;
  e.eligible = ready && !in.conversation_only;
  if (ready && in.conversation_only) planner_metrics().host_planner_skips_conversation.fetch_add(1);
  return e;
}

void log_planner_eligibility(const PlannerEligibility& e, std::string_view agent_id, std::string_view model,
                             std::string_view provider, bool host_conversation_tool_gate) {
  const std::string_view source = e.native_infer_url_env ? "TESSIK_NATIVE_INFER_URL env"
                                  : e.native_infer_url   ? "autowired from provider URL"
                                                         : "none";
  base::logger("kestovan::planner_eligibility")
      ->info(
          "planner eligibility resolved (eligible=true ⇒ /tessik/v1/infer + AgentSnapshot + PlanExecutor; "
          "eligible=false ⇒ legacy /v1/chat/completions tool loop) agent={} model={} provider={} provider_url={} "
          "provider_is_inference_server={} plixlang_stack={} planner_mode_on={} native_infer_url_present={} "
          "native_infer_url={} native_infer_url_source={} graph_memory_present={} "
          "conversation_only_excludes_planner={} host_conversation_tool_gate={} eligible={}",
          agent_id, model, provider, e.provider_url.value_or(""), e.provider_is_inference_server, e.plixlang_stack,
          e.planner_mode_on, e.native_infer_url.has_value(), e.native_infer_url.value_or(""), source,
          e.graph_memory_present, e.conversation_only_excludes_planner, host_conversation_tool_gate, e.eligible);
}

}  // namespace kestovan::runtime::agent_loop
