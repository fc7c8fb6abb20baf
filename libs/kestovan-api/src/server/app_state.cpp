#include "kestovan/api/server/app_state.hpp"

#include "kestovan/api/routes/env.hpp"
#include "kestovan/channels/bridge/commands.hpp"

namespace kestovan::api {

AppState::AppState(std::shared_ptr<ApiKernel> k, SocketAddress listen, const types::KernelConfig& config)
    : kernel(std::move(k)),
      listen_addr(std::move(listen)),
      channels_config(config.channels),
      budget_config(config.budget) {}

std::uint64_t AppState::uptime_seconds() const {
  auto elapsed = std::chrono::steady_clock::now() - started_at;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

std::vector<ChannelCommand> default_channel_commands() {
  std::vector<ChannelCommand> out;
  for (const auto& c : channels::CHAT_COMMANDS) out.push_back({std::string(c.name), std::string(c.description)});
  return out;
}

namespace {

nlohmann::json zeros(std::initializer_list<const char*> keys) {
  nlohmann::json j = nlohmann::json::object();
  for (const char* k : keys) j[k] = 0;
  return j;
}

std::expected<nlohmann::json, std::string> ledger_not_available(std::uint32_t) {
  return std::unexpected(std::string("usage ledger summaries are not available"));
}

}  // namespace

CounterSources CounterSources::empty_figures() {
  CounterSources s;
  s.memory_context_metrics = [] { return nlohmann::json::object(); };
  s.latest_selection_debug = [](std::size_t) { return nlohmann::json::array(); };
  s.inbox_contract_metrics = [] {
    return zeros({"inbox_imported_total", "inbox_quarantined_total", "inbox_invalid_scope_skipped_total"});
  };
  s.failure_learning_metrics = [] {
    return zeros({"failure_recorded_ok", "failure_skipped_policy", "failure_skipped_no_graph_writer",
                  "failure_write_returned_none"});
  };
  s.improvement_proposals_metrics = [] {
    nlohmann::json j = nlohmann::json::object();
    j["env_enabled"] = false;
    j["auto_submit_env_enabled"] = false;
    j["auto_validate_env_enabled"] = false;
    return j;
  };
  s.post_turn_learning_metrics = [] {
    return zeros({"persona_background_started", "persona_background_succeeded", "persona_background_failed"});
  };
  s.shell_guard_metrics = [] {
    return zeros({"shell_path_guard_enforce_denies_total", "shell_path_guard_warn_events_total",
                  "shell_pid_guard_enforce_denies_total"});
  };
  s.resource_governance_metrics = [] {
    return zeros({"subprocess_timeouts_total", "subprocess_output_truncations_total",
                  "subprocess_kills_after_timeout_total", "mcp_tool_call_timeouts_total",
                  "mcp_tool_response_truncations_total", "mcp_server_restarts_total", "json_read_refusals_total"});
  };
  s.plix_integration_compile_flags = [] {
    nlohmann::json j = nlohmann::json::object();
    for (const char* k : {"plix_extractor", "plix_tagger", "plix_persona_evolution", "plix_runtime_engine"})
      j[k] = true;
    return j;
  };
  s.plix_runtime_engine_env_disabled = [] { return env_flag_truthy("KESTOVAN_DISABLE_PLIX_RUNTIME_ENGINE"); };
  s.plix_runtime_bridge_metrics = [] {
    return zeros({"cache_hits", "cache_misses", "construct_failures", "run_failures"});
  };
  s.planner_metrics_prometheus = [] { return std::string(); };
  s.shell_guard_metrics_prometheus = [] { return std::string(); };
  s.compression_summary = &ledger_not_available;
  s.graph_memory_prompt_accounting = &ledger_not_available;
  s.quota_block_summary = [](std::uint32_t) -> std::expected<QuotaBlockSummary, std::string> {
    return std::unexpected(std::string("usage ledger summaries are not available"));
  };
  return s;
}

}  // namespace kestovan::api
