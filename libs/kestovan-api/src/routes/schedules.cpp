#include "routes/schedules.hpp"

#include <fmt/format.h>

#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/cron/store.hpp"
#include "routes/cron_jobs.hpp"
#include "routes/route_support.hpp"

namespace kestovan::api::routes {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kSchedulesPath = "/api/schedules";
constexpr std::string_view kSchedulePath = "/api/schedules/:id";
constexpr std::string_view kSource = "kernel_cron";
constexpr std::string_view kDefaultMessage = "[Scheduled task]";

// A member that is a string, else nothing (another JSON type counts as absent).
std::optional<std::string> text_of(const Json& body, std::string_view key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool five_fields(std::string_view cron) { return base::utf8::split_whitespace(cron).size() == 5; }

}  // namespace

std::expected<types::AgentId, std::string> resolve_schedule_agent_id(ApiKernel& kernel, std::string_view ref) {
  if (auto id = types::AgentId::from_str(ref)) {
    if (kernel.registry().get(*id)) return *id;
    return std::unexpected(fmt::format("No agent with id {}", ref));
  }
  for (const auto& entry : kernel.registry().list())
    if (entry.name == ref) return entry.id;
  return std::unexpected(fmt::format("No agent named {}", ref));
}

std::string sanitize_schedule_api_name(std::string_view name) {
  std::string kept;
  for (std::size_t pos = 0; pos < name.size();) {
    const std::size_t start = pos;
    const char32_t cp = base::utf8::decode(name, pos);
    if (cp == U' ' || cp == U'-' || cp == U'_' || base::utf8::is_alphanumeric(cp))
      kept.append(name.substr(start, pos - start));
    else
      kept.push_back('_');
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size();) {
    const std::size_t end = std::min(kept.find(' ', i), kept.size());
    if (end > i) {
      if (!out.empty()) out.push_back('-');
      out.append(kept, i, end - i);
    }
    i = end + 1;
  }
  if (out.empty()) return "schedule";
  return std::string(base::utf8::truncate(out, kMaxScheduleNameBytes));
}

asio::awaitable<Response> list_schedules(AppStatePtr state, Request&) {
  Json schedules = Json::array();
  if (auto store = state->kernel->cron_store()) {
    for (const auto& meta : store->all_jobs()) schedules.push_back(cron_job_json(meta.job));
  }
  const std::size_t total = schedules.size();
  co_return json_reply(200, Json{{"schedules", std::move(schedules)}, {"source", kSource}, {"total", total}});
}

asio::awaitable<Response> create_schedule(AppStatePtr state, Request& req) {
  auto body = co_await read_json_body(req);
  if (!body) co_return std::move(body.error());
  const auto rid = req.request_id_or();
  const auto name = text_of(*body, "name");
  if (!name || name->empty())
    co_return api_json_error(400, rid, kSchedulesPath, "Missing schedule name",
                             "JSON body must include a non-empty 'name' field.",
                             "Pass name, cron, agent_id, and optional message for the scheduler.");
  const auto cron = text_of(*body, "cron");
  if (!cron || cron->empty())
    co_return api_json_error(400, rid, kSchedulesPath, "Missing cron expression",
                             "JSON body must include a non-empty 'cron' field.",
                             "Use five fields: minute hour day-of-month month day-of-week.");
  if (!five_fields(*cron))
    co_return api_json_error(400, rid, kSchedulesPath, "Invalid cron expression",
                             "Cron must have exactly 5 fields (minute hour dom mon dow), space-separated.",
                             "Example: \"0 9 * * *\" for daily 9:00.");
  const auto agent_ref = text_of(*body, "agent_id");
  if (!agent_ref || agent_ref->empty())
    co_return api_json_error(400, rid, kSchedulesPath, "Missing agent_id",
                             "JSON body must include 'agent_id' (UUID or agent name).",
                             "Use an id from GET /api/agents.");
  std::string message = text_of(*body, "message").value_or("");
  if (message.empty()) message = kDefaultMessage;
  bool enabled = true;
  if (auto it = body->find("enabled"); it != body->end() && it->is_boolean()) enabled = it->get<bool>();
  auto agent = resolve_schedule_agent_id(*state->kernel, *agent_ref);
  if (!agent)
    co_return api_json_error(404, rid, kSchedulesPath, "Agent not found", agent.error(),
                             "Use an id from GET /api/agents.");
  const std::string clean = sanitize_schedule_api_name(*name);
  Json job = {{"name", clean},
              {"agent_id", agent->to_string()},
              {"schedule", {{"kind", "cron"}, {"expr", *cron}}},
              {"action", {{"kind", "agent_turn"}, {"message", message}, {"timeout_secs", kScheduleTurnSecs}}},
              {"delivery", {{"kind", "none"}}},
              {"enabled", enabled}};
  auto created = co_await state->kernel->cron_create(agent->to_string(), std::move(job));
  if (!created)
    co_return api_json_error(400, rid, kSchedulesPath, "Schedule creation failed", created.error(),
                             "Same shape as POST /api/cron/jobs — validate name, cron expr, and agent_id.");
  Json result = Json::parse(*created, nullptr, false);
  if (result.is_discarded()) result = Json{{"raw", *created}};
  Json reply = {{"name", clean}, {"source", kSource}};
  if (result.is_object())
    if (auto it = result.find("job_id"); it != result.end() && it->is_string()) reply["id"] = *it;
  reply["result"] = std::move(result);
  co_return json_reply(201, reply);
}

asio::awaitable<Response> update_schedule(AppStatePtr state, Request& req) {
  auto body = co_await read_json_body(req);
  if (!body) co_return std::move(body.error());
  const auto rid = req.request_id_or();
  const std::string raw = path_param(req, "id");
  auto id = types::CronJobId::from_str(raw);
  if (!id)
    co_return api_json_error(400, rid, kSchedulePath, "Invalid cron job id",
                             "Expected a UUID (same as kernel cron job id).",
                             "Use GET /api/schedules or GET /api/cron/jobs.");
  auto store = state->kernel->cron_store();
  auto meta = store ? store->get_meta(*id) : std::nullopt;
  if (!meta)
    co_return api_json_error(404, rid, kSchedulePath, "Schedule not found", fmt::format("No cron job with id {}.", raw),
                             "Use GET /api/schedules to list ids.");
  types::CronJob job = std::move(meta->job);
  if (body->is_object()) {
    if (auto it = body->find("enabled"); it != body->end() && it->is_boolean()) job.enabled = it->get<bool>();
    if (auto name = text_of(*body, "name")) job.name = sanitize_schedule_api_name(*name);
    if (auto cron = text_of(*body, "cron")) {
      if (!five_fields(*cron))
        co_return api_json_error(400, rid, kSchedulePath, "Invalid cron expression",
                                 "Cron must have exactly 5 fields (minute hour dom mon dow).");
      job.schedule = types::CronSchedule(types::CronScheduleAlternatives::Cron{*cron, std::nullopt});
    }
    if (auto ref = text_of(*body, "agent_id")) {
      auto agent = resolve_schedule_agent_id(*state->kernel, *ref);
      if (!agent) co_return api_json_error(404, rid, kSchedulePath, "Agent not found", agent.error());
      job.agent_id = *agent;
    }
    if (auto message = text_of(*body, "message"))
      if (auto* turn = std::get_if<types::CronActionAlternatives::AgentTurn>(&job.action.value))
        turn->message = *message;
  }
  if (auto updated = store->update_job(*id, std::move(job)); !updated)
    co_return api_json_error(400, rid, kSchedulePath, "Schedule update failed", updated.error().to_string(),
                             "Validate merged fields against cron job rules.");
  persist_cron_jobs_quietly(*store);
  co_return json_reply(200, Json{{"job_id", raw}, {"source", kSource}, {"status", "updated"}});
}

asio::awaitable<Response> delete_schedule(AppStatePtr state, Request& req) {
  co_return co_await delete_cron_job(std::move(state), req);
}

asio::awaitable<Response> run_schedule(AppStatePtr state, Request& req) {
  co_return co_await run_cron_job(std::move(state), req);
}

}  // namespace kestovan::api::routes
