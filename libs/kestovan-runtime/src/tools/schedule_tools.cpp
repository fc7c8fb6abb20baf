// Schedules and cron jobs. The kernel validates, stores, persists and runs the jobs; these tools
// build the job record (the schedule tools from plain words), refuse webhook deliveries to
// addresses the fetch guard would never reach, and show the caller only its own jobs.

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "kestovan/base/blocking.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "kestovan/runtime/tools/schedule_parser.hpp"
#include "kestovan/runtime/tools/service_tools.hpp"
#include "kestovan/runtime/web/ssrf.hpp"
#include "tools/service_tool_support.hpp"

namespace kestovan::runtime::tools {

namespace {

using boost::asio::awaitable;
using nlohmann::json;
using namespace service_detail;

constexpr std::string_view kLegacyScheduleKey = "__duskwell_schedules";
constexpr std::uint64_t kDefaultScheduleTimeout = 300;

ToolOutcome agent_required(std::string_view tool) {
  return std::unexpected(fmt::format("Agent ID required for {}", tool));
}

// A webhook delivery to an address the guarded fetch refuses would only fail at every run (or
// reach what it must not); it is refused at creation with the guard's own text. A URL that is
// not http(s) is left to the job validation and its message.
awaitable<std::optional<std::string>> webhook_refusal(const json& job, KernelHandle& kernel) {
  const json* delivery = svc_member(job, "delivery");
  if (!delivery || !delivery->is_object()) co_return std::nullopt;
  if (svc_text(*delivery, "kind") != "webhook") co_return std::nullopt;
  auto url = svc_text(*delivery, "url");
  if (!url || !(url->starts_with("http://") || url->starts_with("https://"))) co_return std::nullopt;
  auto allowed = kernel.ssrf_allowed_hosts();
  auto check = [u = std::move(*url), allowed = std::move(allowed)] { return web::check_ssrf(u, allowed); };
  auto checked = co_await base::run_blocking(std::move(check));
  if (!checked) co_return std::nullopt;  // a failed lookup worker: the delivery's own guard stays
  if (!*checked) co_return std::move(checked->error());
  co_return std::nullopt;
}

awaitable<ToolOutcome> create_job(KernelHandle& kernel, std::string agent, json job) {
  if (auto refused = co_await webhook_refusal(job, kernel)) co_return std::unexpected(std::move(*refused));
  auto created = co_await kernel.cron_create(std::move(agent), std::move(job));
  co_return created;
}

awaitable<std::expected<std::string, std::string>> pretty_jobs(KernelHandle& kernel, std::string agent,
                                                               std::string_view failure) {
  auto jobs = co_await kernel.cron_list(std::move(agent));
  if (!jobs) co_return std::unexpected(std::move(jobs.error()));
  auto printed = svc_pretty_json(json(std::move(*jobs)));
  if (!printed) co_return std::unexpected(fmt::format("{}: {}", failure, printed.error()));
  co_return std::move(*printed);
}

std::uint64_t clamped_timeout(const json& input) {
  const json* v = svc_member(input, "timeout_secs");
  if (!v) return kDefaultScheduleTimeout;
  std::optional<std::uint64_t> n;
  if (v->is_number_unsigned()) n = v->get<std::uint64_t>();
  if (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() >= 0)
    n = static_cast<std::uint64_t>(v->get<std::int64_t>());
  if (!n) return kDefaultScheduleTimeout;
  return std::clamp<std::uint64_t>(*n, 10, 3600);
}

}  // namespace

awaitable<ToolOutcome> tool_schedule_create(json input, KernelHandle* kernel, OptionalAgent agent) {
  if (!kernel) co_return svc_no_kernel();
  if (!agent) co_return agent_required("schedule_create");
  auto description = svc_text(input, "description");
  if (!description) co_return std::unexpected(svc_missing("description"));
  auto schedule = svc_text(input, "schedule");
  if (!schedule) co_return std::unexpected(svc_missing("schedule"));
  auto expr = parse_schedule_to_cron(*schedule);
  if (!expr) co_return std::unexpected(std::move(expr.error()));
  const std::uint64_t timeout = clamped_timeout(input);

  json action;
  if (auto program = svc_text(input, "program_path")) {
    action = {{"kind", "plix_run"}, {"program_path", *program}, {"timeout_secs", timeout}};
  } else if (const json* given = svc_member(input, "action"); given && given->is_object()) {
    action = *given;
  } else {
    const std::string message = svc_text(input, "message").value_or(*description);
    action = {{"kind", "agent_turn"}, {"message", "[Scheduled] " + message}, {"timeout_secs", timeout}};
  }
  const json* delivery = svc_member(input, "delivery");
  const json* enabled = svc_member(input, "enabled");
  json job = {{"name", sanitize_cron_job_name(*description)},
              {"agent_id", *agent},
              {"schedule", {{"kind", "cron"}, {"expr", *expr}}},
              {"action", std::move(action)},
              {"delivery", delivery && delivery->is_object() ? *delivery : json{{"kind", "none"}}},
              {"enabled", enabled && enabled->is_boolean() ? enabled->get<bool>() : true}};
  auto created = co_await create_job(*kernel, std::move(*agent), std::move(job));
  co_return created;
}

awaitable<ToolOutcome> tool_schedule_action_create(json input, KernelHandle* kernel, OptionalAgent agent) {
  auto name = svc_text(input, "action");
  if (!name) co_return std::unexpected(std::string("schedule_action_create: missing required `action` parameter"));
  json action = {{"kind", "workspace_action"}, {"action_name", *name}};
  if (const json* args = svc_member(input, "args"); args && args->is_array()) action["args"] = *args;
  if (const json* env = svc_member(input, "env"); env && env->is_object()) action["env"] = *env;
  if (const json* mode = svc_member(input, "mode"); mode && mode->is_string()) action["mode"] = *mode;
  if (const json* t = svc_member(input, "timeout_secs")) {
    if (t->is_number_unsigned() || (t->is_number_integer() && t->get<std::int64_t>() >= 0)) action["timeout_secs"] = *t;
  }
  input["action"] = std::move(action);
  auto created = co_await tool_schedule_create(std::move(input), kernel, std::move(agent));
  co_return created;
}

awaitable<ToolOutcome> tool_schedule_list(KernelHandle* kernel, OptionalAgent agent) {
  if (!kernel) co_return svc_no_kernel();
  if (!agent) co_return agent_required("schedule_list");
  auto listed = co_await pretty_jobs(*kernel, std::move(*agent), "Failed to serialize jobs");
  if (!listed) co_return listed;
  // Entries a former memory-only scheduler left behind never ran; say so only when there are some.
  auto recall = [kernel] { return kernel->memory_recall(kLegacyScheduleKey); };
  auto legacy = co_await base::run_blocking(std::move(recall));
  if (legacy && *legacy && **legacy && (***legacy).is_array() && !(***legacy).empty())
    *listed +=
        "\n\n(Legacy note: old memory-only schedule entries exist under __duskwell_schedules \u2014 they never ran "
        "on a timer. New jobs use the kernel cron file; ignore or clear stale memory keys if you migrated.)";
  co_return listed;
}

awaitable<ToolOutcome> tool_schedule_delete(json input, KernelHandle* kernel, OptionalAgent agent) {
  auto id = svc_text(input, "job_id");
  if (!id) id = svc_text(input, "id");
  if (!id) co_return std::unexpected(std::string("Missing 'job_id' or 'id' parameter (cron job UUID)"));
  json cancel_input = {{"job_id", *id}};
  auto cancelled = co_await tool_cron_cancel(std::move(cancel_input), kernel, std::move(agent), "schedule_delete");
  co_return cancelled;
}

awaitable<ToolOutcome> tool_cron_create(json input, KernelHandle* kernel, OptionalAgent agent) {
  if (!kernel) co_return svc_no_kernel();
  if (!agent) co_return agent_required("cron_create");
  auto created = co_await create_job(*kernel, std::move(*agent), std::move(input));
  co_return created;
}

awaitable<ToolOutcome> tool_cron_list(KernelHandle* kernel, OptionalAgent agent) {
  if (!kernel) co_return svc_no_kernel();
  if (!agent) co_return agent_required("cron_list");
  auto listed = co_await pretty_jobs(*kernel, std::move(*agent), "Failed to serialize cron jobs");
  co_return listed;
}

awaitable<ToolOutcome> tool_cron_cancel(json input, KernelHandle* kernel, OptionalAgent agent,
                                        std::string_view tool_name) {
  if (!kernel) co_return svc_no_kernel();
  if (!agent) co_return agent_required(tool_name);
  auto id = svc_text(input, "job_id");
  if (!id) co_return std::unexpected(svc_missing("job_id"));
  auto cancelled = co_await kernel->cron_cancel(std::move(*agent), *id);
  if (!cancelled) co_return std::unexpected(std::move(cancelled.error()));
  co_return fmt::format("Cron job '{}' cancelled.", *id);
}

// ---- routing ----

namespace {

awaitable<ToolOutcome> route_schedule_list(const json&, const DispatchContext& c) {
  auto out = co_await tool_schedule_list(c.kernel, c.caller_agent_id);
  co_return out;
}
awaitable<ToolOutcome> route_cron_list(const json&, const DispatchContext& c) {
  auto out = co_await tool_cron_list(c.kernel, c.caller_agent_id);
  co_return out;
}
awaitable<ToolOutcome> cron_cancel_for_agent(json input, KernelHandle* kernel, OptionalAgent agent) {
  auto out = co_await tool_cron_cancel(std::move(input), kernel, std::move(agent));
  co_return out;
}

}  // namespace

void register_schedule_tools(ToolRoutingTable& table) {
  table.add("schedule_create", &route_for_agent<&tool_schedule_create>);
  table.add("schedule_action_create", &route_for_agent<&tool_schedule_action_create>);
  table.add("schedule_list", &route_schedule_list);
  table.add("schedule_delete", &route_for_agent<&tool_schedule_delete>);
  table.add("cron_create", &route_for_agent<&tool_cron_create>);
  table.add("cron_list", &route_cron_list);
  table.add("cron_cancel", &route_for_agent<&cron_cancel_for_agent>);
}

}  // namespace kestovan::runtime::tools
