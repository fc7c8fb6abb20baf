#include "routes/health.hpp"

#include <cmath>
#include <cstdlib>

#include "json_large_stack/json_large_stack.hpp"
#include "kestovan/base/blocking.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::api {

namespace asio = boost::asio;

nlohmann::json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

namespace {

asio::awaitable<bool> database_alive(const AppState& state) {
  auto mem = state.kernel->memory();
  if (!mem) co_return false;
  // Named, not written inside the co_await: g++ 12 destroys the captures of a lambda
  // written in a full-expression holding co_await twice.
  auto probe_fn = [mem] { return memory::sqlite_liveness_probe(*mem); };
  auto probe = co_await base::run_blocking(std::move(probe_fn));
  co_return probe&&* probe;
}

nlohmann::json agent_row(const types::AgentEntry& e) {
  nlohmann::json row = nlohmann::json::object();
  row["created_at"] = rfc3339_with_offset(e.created_at);
  row["id"] = e.id.to_string();
  row["mode"] = std::string(base::enum_to_string(e.mode));
  row["model_name"] = e.manifest.model.model;
  row["model_provider"] = e.manifest.model.provider;
  row["name"] = e.name;
  row["profile"] = e.manifest.profile ? nlohmann::json(std::string(base::enum_to_string(*e.manifest.profile)))
                                      : nlohmann::json(nullptr);
  row["state"] = std::string(types::display_name(e.state));
  return row;
}

nlohmann::json adaptive_eco_json(const types::AdaptiveEcoConfig& c) {
  nlohmann::json j = nlohmann::json::object();
  j["allow_aggressive_on_structured"] = c.allow_aggressive_on_structured;
  j["circuit_breaker_enabled"] = c.circuit_breaker_enabled;
  j["circuit_breaker_min_below_floor"] = c.circuit_breaker_min_below_floor;
  j["circuit_breaker_window"] = c.circuit_breaker_window;
  j["enabled"] = c.enabled;
  j["enforce"] = c.enforce;
  j["enforce_min_consecutive_turns"] = c.enforce_min_consecutive_turns;
  j["semantic_floor"] = finite_or_null(static_cast<double>(c.semantic_floor));
  return j;
}

nlohmann::json eco_compression_fallback() {
  return nlohmann::json{{"agents", nlohmann::json::array()}, {"modes", nlohmann::json::object()}, {"window", "7d"}};
}

nlohmann::json prompt_accounting_fallback() {
  nlohmann::json j = nlohmann::json::object();
  j["window"] = "7d";
  for (const char* k : {"turns", "sum_tokens_with_memory_o200k", "sum_tokens_without_memory_o200k",
                        "sum_tokens_added_by_memory_o200k_est"})
    j[k] = 0;
  j["latest_per_section_tokens_o200k"] = nlohmann::json::object();
  for (const char* k : {"latest_assembler_version", "latest_caps_hash", "latest_tokens_added_by_memory_o200k_est",
                        "latest_tokens_added_by_memory_cl100k_est"})
    j[k] = nullptr;
  return j;
}

nlohmann::json quota_enforcement_json(const std::expected<QuotaBlockSummary, std::string>& summary) {
  nlohmann::json j = nlohmann::json::object();
  if (!summary) {
    j["window"] = "7d";
    j["block_count"] = 0;
    j["total_est_input_tokens_avoided"] = 0;
    j["total_est_output_tokens_avoided"] = 0;
    j["total_est_cost_avoided_usd"] = 0.0;
    j["by_reason"] = nlohmann::json::object();
    return j;
  }
  j["window"] = summary->window;
  j["block_count"] = summary->block_count;
  j["total_est_input_tokens_avoided"] = summary->est_input_tokens_avoided;
  j["total_est_output_tokens_avoided"] = summary->est_output_tokens_avoided;
  j["total_est_cost_avoided_usd"] = finite_or_null(summary->est_cost_avoided_usd);
  nlohmann::json by_reason = nlohmann::json::object();
  for (const auto& [reason, figures] : summary->by_reason) by_reason[reason] = figures;
  j["by_reason"] = std::move(by_reason);
  return j;
}

bool plix_runtime_engine_forced_by_env() {
  const char* v = std::getenv("PLIX_RUNTIME_ENGINE");
  return v && std::string_view(v) == "1";
}

}  // namespace

namespace routes {

asio::awaitable<Response> health(AppStatePtr state, Request&) {
  bool ok = co_await database_alive(*state);
  nlohmann::json body = {{"status", ok ? "ok" : "degraded"}, {"version", kPackageVersion}};
  co_return Response::json(200, base::compact_json(body));
}

asio::awaitable<Response> health_detail(AppStatePtr state, Request&) {
  const auto& supervisor = state->kernel->supervisor();
  auto panics = supervisor.panic_count();
  auto restarts = supervisor.restart_count();
  bool ok = co_await database_alive(*state);
  auto warnings = state->kernel->config()->validate();
  nlohmann::json body = nlohmann::json::object();
  body["agent_count"] = state->kernel->registry().list().size();
  body["config_warnings"] = warnings;
  body["database"] = ok ? "connected" : "error";
  body["panic_count"] = panics;
  body["restart_count"] = restarts;
  body["status"] = ok ? "ok" : "degraded";
  body["uptime_seconds"] = state->uptime_seconds();
  body["version"] = kPackageVersion;
  co_return Response::json(200, base::compact_json(body));
}

asio::awaitable<Response> status(AppStatePtr state, Request&) {
  auto bytes = co_await build_value_then_serialize_on_large_stack(state, &build_status_json,
                                                                  R"({"status":"error","detail":"json_encode"})");
  co_return Response::json(200, std::move(bytes));
}

asio::awaitable<Response> version(AppStatePtr, Request&) {
  nlohmann::json body = {{"arch", "aarch64"},         {"build_date", "dev"}, {"git_sha", "unknown"},
                         {"name", "duskwell"},        {"platform", "macos"}, {"compiler_version", "unknown"},
                         {"version", kPackageVersion}};
  co_return Response::json(200, base::compact_json(body));
}

nlohmann::json build_status_json(const AppState& state) {
  auto& kernel = *state.kernel;
  const auto& counters = state.counters;

  nlohmann::json agents = nlohmann::json::array();
  for (const auto& e : kernel.registry().list()) agents.push_back(agent_row(e));

  nlohmann::json plix = counters.plix_integration_compile_flags();
  if (plix.is_object()) {
    plix["plix_runtime_engine_forced_by_env"] = plix_runtime_engine_forced_by_env();
    plix["plix_runtime_engine_env_disabled"] = counters.plix_runtime_engine_env_disabled();
  }

  nlohmann::json eco = eco_compression_fallback();
  if (auto summary = counters.compression_summary(7); summary && summary->is_object()) eco = std::move(*summary);
  nlohmann::json accounting = prompt_accounting_fallback();
  if (auto summary = counters.graph_memory_prompt_accounting(7)) accounting = std::move(*summary);
  nlohmann::json quota = quota_enforcement_json(counters.quota_block_summary(7));

  auto eco_config = kernel.adaptive_eco_config();
  auto config = kernel.config();

  nlohmann::json s = nlohmann::json::object();
  s["adaptive_eco"] = adaptive_eco_json(eco_config);
  s["agent_count"] = agents.size();
  s["agents"] = std::move(agents);
  s["api_listen"] = config->api_listen;
  s["config_schema_version"] = config->config_schema_version;
  s["config_schema_version_binary"] = 1;
  s["default_model"] = config->default_model.model;
  s["default_provider"] = config->default_model.provider;
  s["eco_compression"] = std::move(eco);
  s["graph_memory_context_metrics"] = counters.memory_context_metrics();
  s["graph_memory_contract_metrics"] = counters.inbox_contract_metrics();
  s["graph_memory_learning_metrics"] = counters.failure_learning_metrics();
  s["graph_memory_prompt_accounting"] = std::move(accounting);
  s["graph_memory_selection_debug"] = counters.latest_selection_debug(20);
  s["home_dir"] = base::utf8::sanitize(config->home_dir.string());
  s["improvement_proposals"] = counters.improvement_proposals_metrics();
  s["kestovan_runtime_plix"] = std::move(plix);
  s["log_level"] = config->log_level;
  s["network_enabled"] = config->network_enabled;
  s["post_turn_learning_metrics"] = counters.post_turn_learning_metrics();
  s["quota_enforcement"] = std::move(quota);
  s["resource_governance_metrics"] = counters.resource_governance_metrics();
  s["shell_guard_metrics"] = counters.shell_guard_metrics();
  s["status"] = "running";
  s["uptime_seconds"] = state.uptime_seconds();
  s["version"] = kPackageVersion;
  return s;
}

}  // namespace routes
std::string rfc3339_with_offset(const base::Timestamp& t) {
  auto text = t.to_rfc3339();
  if (text.ends_with('Z')) text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

}  // namespace kestovan::api
