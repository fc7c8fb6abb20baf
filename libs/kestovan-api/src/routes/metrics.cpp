#include "routes/metrics.hpp"

#include <fmt/format.h>

#include "routes/health.hpp"

namespace kestovan::api {

namespace asio = boost::asio;

namespace {

std::uint64_t counter_or_zero(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

void counter_block(std::string& out, std::string_view name, std::string_view help, std::uint64_t value) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} counter\n{} {}\n", name, help, name, name, value);
}

}  // namespace

std::string render_metrics(AppState& state) {
  std::string out;
  out.reserve(2048);
  auto it = std::back_inserter(out);
  auto& kernel = *state.kernel;

  fmt::format_to(it,
                 "# HELP duskwell_uptime_seconds Time since daemon started.\n"
                 "# TYPE duskwell_uptime_seconds gauge\n"
                 "duskwell_uptime_seconds {}\n\n",
                 state.uptime_seconds());

  auto agents = kernel.registry().list();
  std::size_t active = 0;
  for (const auto& e : agents)
    if (e.state == types::AgentState::Running) ++active;
  fmt::format_to(it,
                 "# HELP duskwell_agents_active Number of active agents.\n"
                 "# TYPE duskwell_agents_active gauge\n"
                 "duskwell_agents_active {}\n"
                 "# HELP duskwell_agents_total Total number of registered agents.\n"
                 "# TYPE duskwell_agents_total gauge\n"
                 "duskwell_agents_total {}\n\n",
                 active, agents.size());

  out +=
      "# HELP duskwell_tokens_total Total tokens consumed (rolling hourly window).\n"
      "# TYPE duskwell_tokens_total gauge\n"
      "# HELP duskwell_tool_calls_total Total tool calls (rolling hourly window).\n"
      "# TYPE duskwell_tool_calls_total gauge\n";
  const auto& scheduler = kernel.scheduler();
  for (const auto& e : agents) {
    auto tokens = scheduler.used_tokens(e.id);
    if (!tokens) continue;
    auto name = prometheus_label_escape(e.name);
    // The scheduler counts no tool calls yet: the window's tool-call figure is 0.
    fmt::format_to(it, "duskwell_tokens_total{{agent=\"{}\",provider=\"{}\",model=\"{}\"}} {}\n", name,
                   prometheus_label_escape(e.manifest.model.provider), prometheus_label_escape(e.manifest.model.model),
                   *tokens);
    fmt::format_to(it, "duskwell_tool_calls_total{{agent=\"{}\"}} {}\n", name, 0);
  }
  out += "\n";

  const auto& supervisor = kernel.supervisor();
  fmt::format_to(it,
                 "# HELP duskwell_panics_total Total supervisor panics since start.\n"
                 "# TYPE duskwell_panics_total counter\n"
                 "duskwell_panics_total {}\n"
                 "# HELP duskwell_restarts_total Total supervisor restarts since start.\n"
                 "# TYPE duskwell_restarts_total counter\n"
                 "duskwell_restarts_total {}\n\n",
                 supervisor.panic_count(), supervisor.restart_count());

  if (auto llm = kernel.llm_metrics()) out += llm->render_prometheus();
  out += state.counters.planner_metrics_prometheus();

  auto bridge = state.counters.plix_runtime_bridge_metrics();
  counter_block(out, "duskwell_plix_runtime_bridge_cache_hits_total", "Total plix-runtime bridge cache hits.",
                counter_or_zero(bridge, "cache_hits"));
  counter_block(out, "duskwell_plix_runtime_bridge_cache_misses_total", "Total plix-runtime bridge cache misses.",
                counter_or_zero(bridge, "cache_misses"));
  counter_block(out, "duskwell_plix_runtime_bridge_construct_failures_total",
                "Total plix-runtime bridge construction failures.", counter_or_zero(bridge, "construct_failures"));
  counter_block(out, "duskwell_plix_runtime_bridge_run_failures_total", "Total plix-runtime bridge run failures.",
                counter_or_zero(bridge, "run_failures"));
  out += "\n";

  out += state.counters.shell_guard_metrics_prometheus();
  fmt::format_to(it,
                 "# HELP duskwell_info Kestovan version and build info.\n"
                 "# TYPE duskwell_info gauge\n"
                 "duskwell_info{{version=\"{}\"}} 1\n",
                 kPackageVersion);
  return out;
}

namespace routes {

asio::awaitable<Response> prometheus_metrics(AppStatePtr state, Request&) {
  co_return Response::text(200, render_metrics(*state), "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace routes
}  // namespace kestovan::api
