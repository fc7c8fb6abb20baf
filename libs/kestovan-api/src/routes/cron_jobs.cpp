#include "routes/cron_jobs.hpp"

#include <fmt/format.h>

#include "api_log.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/kernel/cron/live.hpp"
#include "kestovan/kernel/cron/store.hpp"
#include "kestovan/kernel/product_telemetry_jsonl.hpp"
#include "routes/route_support.hpp"

namespace kestovan::api::routes {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kJobsPath = "/api/cron/jobs";
constexpr std::string_view kJobPath = "/api/cron/jobs/:id";
constexpr std::string_view kEnablePath = "/api/cron/jobs/:id/enable";
constexpr std::string_view kStatusPath = "/api/cron/jobs/:id/status";
constexpr std::string_view kRunPath = "/api/cron/jobs/:id/run";
constexpr std::string_view kListHint = "List jobs with GET /api/cron/jobs.";

Response invalid_job_id(const Request& req, std::string_view path) {
  return api_json_error(400, req.request_id_or(), path, "Invalid job ID", "Job id must be a UUID.",
                        "Use the id from GET /api/cron/jobs.");
}

Response job_not_found(const Request& req, std::string_view path, const std::string& raw) {
  return api_json_error(404, req.request_id_or(), path, "Job not found", fmt::format("No cron job with id {}.", raw),
                        kListHint);
}

// A kernel without a job store answers every route as a server fault, never as a missing job.
Response no_scheduler(const Request& req, std::string_view path) {
  return api_json_error(503, req.request_id_or(), path, "Cron scheduler unavailable",
                        "The kernel keeps no cron job store.");
}

std::optional<types::CronJobId> job_id_of(const Request& req) {
  auto id = types::CronJobId::from_str(path_param(req, "id"));
  if (!id) return std::nullopt;
  return *id;
}

// One line of PLIX library telemetry for a job that runs a PLIX program; never fails the request.
void note_plix_run(const AppState& state, const Json& body, std::string_view action) {
  if (!body.is_object()) return;
  const auto it = body.find("action");
  if (it == body.end() || !it->is_object() || it->value("kind", Json()) != "plix_run") return;
  std::string path;
  if (auto p = it->find("program_path"); p != it->end() && p->is_string()) path = p->get<std::string>();
  namespace pt = kernel::product_telemetry_jsonl;
  try {
    pt::append_jsonl(state.kernel->config()->home_dir, "plix_library_actions.jsonl",
                     Json{{"action", action},
                          {"path_scope", pt::plix_path_scope_band(path)},
                          {"file_kind", pt::plix_source_ext_band(path)}});
  } catch (const std::exception& e) {
    api_log()->debug("plix library telemetry not written: {}", e.what());
  }
}

}  // namespace

Json cron_job_json(const types::CronJob& job) {
  try {
    return base::to_json_value(job);
  } catch (const std::exception&) {
    return nullptr;
  }
}

void persist_cron_jobs_quietly(kernel::cron::CronScheduler& store) {
  if (auto written = store.persist(); !written)
    api_log()->warn("Failed to persist cron jobs: {}", written.error().to_string());
}

std::expected<types::CronJob, std::string> parse_cron_job_body(const Json& body, const types::CronJobId& id) {
  // The owner is read last, so a fault of the job itself is reported first.
  auto described = kernel::cron::read_job_description(types::AgentId(), body, base::Timestamp::now());
  if (!described) return std::unexpected(std::move(described.error()));
  const auto owner = body.find("agent_id");
  if (owner == body.end() || !owner->is_string()) return std::unexpected(std::string("Missing agent_id"));
  auto agent = types::AgentId::from_str(owner->get<std::string>());
  if (!agent) return std::unexpected(fmt::format("Invalid agent ID: {}", agent.error()));
  types::CronJob job = std::move(described->job);
  job.id = id;
  job.agent_id = *agent;
  return job;
}

asio::awaitable<Response> list_cron_jobs(AppStatePtr state, Request& req) {
  std::optional<types::AgentId> agent;
  if (auto raw = query_value(req, "agent_id")) {
    auto parsed = types::AgentId::from_str(*raw);
    if (!parsed)
      co_return api_json_error(400, req.request_id_or(), kJobsPath, "Invalid agent_id",
                               "The agent_id query parameter must be a UUID.");
    agent = *parsed;
  }
  auto store = state->kernel->cron_store();
  Json jobs = Json::array();
  if (store) {
    if (agent) {
      for (const auto& job : store->list_jobs(*agent)) jobs.push_back(cron_job_json(job));
    } else {
      for (const auto& meta : store->all_jobs()) jobs.push_back(cron_job_json(meta.job));
    }
  }
  const std::size_t total = jobs.size();
  co_return json_reply(200, Json{{"jobs", std::move(jobs)}, {"total", total}});
}

asio::awaitable<Response> create_cron_job(AppStatePtr state, Request& req) {
  auto body = co_await read_json_body(req);
  if (!body) co_return std::move(body.error());
  std::string agent;
  if (body->is_object())
    if (auto it = body->find("agent_id"); it != body->end() && it->is_string()) agent = it->get<std::string>();
  auto created = co_await state->kernel->cron_create(std::move(agent), *body);
  if (!created)
    co_return api_json_error(
        400, req.request_id_or(), kJobsPath, "Cron job creation failed", created.error(),
        "Validate agent_id (UUID), name, schedule, action, and optional delivery against the cron schema.");
  note_plix_run(*state, *body, "cron_plix_run_create");
  co_return json_reply(201, Json{{"result", *created}});
}

asio::awaitable<Response> update_cron_job(AppStatePtr state, Request& req) {
  auto body = co_await read_json_body(req);
  if (!body) co_return std::move(body.error());
  const auto id = job_id_of(req);
  if (!id) co_return invalid_job_id(req, kJobPath);
  auto job = parse_cron_job_body(*body, *id);
  if (!job)
    co_return api_json_error(400, req.request_id_or(), kJobPath, "Invalid cron job body", job.error(),
                             "Use the same JSON shape as POST /api/cron/jobs.");
  auto store = state->kernel->cron_store();
  if (!store) co_return no_scheduler(req, kJobPath);
  if (auto updated = store->update_job(*id, std::move(*job)); !updated)
    co_return api_json_error(400, req.request_id_or(), kJobPath, "Cron job update failed", updated.error().to_string());
  note_plix_run(*state, *body, "cron_plix_run_update");
  persist_cron_jobs_quietly(*store);
  co_return json_reply(200, Json{{"job_id", path_param(req, "id")}, {"status", "updated"}});
}

asio::awaitable<Response> toggle_cron_job(AppStatePtr state, Request& req) {
  auto body = co_await read_json_body(req);
  if (!body) co_return std::move(body.error());
  bool enabled = true;
  if (body->is_object())
    if (auto it = body->find("enabled"); it != body->end() && it->is_boolean()) enabled = it->get<bool>();
  const auto id = job_id_of(req);
  if (!id) co_return invalid_job_id(req, kEnablePath);
  auto store = state->kernel->cron_store();
  if (!store) co_return no_scheduler(req, kEnablePath);
  if (auto set = store->set_enabled(*id, enabled); !set)
    co_return api_json_error(404, req.request_id_or(), kEnablePath, "Cron job not found", set.error().to_string(),
                             kListHint);
  persist_cron_jobs_quietly(*store);
  co_return json_reply(200, Json{{"enabled", enabled}, {"id", path_param(req, "id")}});
}

asio::awaitable<Response> cron_job_status(AppStatePtr state, Request& req) {
  const auto id = job_id_of(req);
  if (!id) co_return invalid_job_id(req, kStatusPath);
  auto store = state->kernel->cron_store();
  if (!store) co_return no_scheduler(req, kStatusPath);
  auto meta = store->get_meta(*id);
  if (!meta) co_return job_not_found(req, kStatusPath, path_param(req, "id"));
  Json value;
  try {
    value = base::to_json_value(*meta);
  } catch (const std::exception&) {
    value = nullptr;
  }
  co_return json_reply(200, value);
}

asio::awaitable<Response> run_cron_job(AppStatePtr state, Request& req) {
  const auto id = job_id_of(req);
  if (!id) co_return invalid_job_id(req, kRunPath);
  auto store = state->kernel->cron_store();
  if (!store) co_return no_scheduler(req, kRunPath);
  auto claimed = store->try_claim_for_run(*id);
  if (!claimed) {
    if (claimed.error() == kernel::cron::CronRunClaimError::NotFound)
      co_return job_not_found(req, kRunPath, path_param(req, "id"));
    co_return api_json_error(400, req.request_id_or(), kRunPath, "Job is disabled",
                             "Enable the job before running it on demand.",
                             "PUT /api/cron/jobs/:id/enable with {\"enabled\": true}.");
  }
  state->kernel->start_cron_run(std::move(*claimed));
  co_return json_reply(200, Json{{"job_id", path_param(req, "id")}, {"status", "triggered"}});
}

asio::awaitable<Response> delete_cron_job(AppStatePtr state, Request& req) {
  const auto id = job_id_of(req);
  if (!id) co_return invalid_job_id(req, kJobPath);
  auto store = state->kernel->cron_store();
  if (!store) co_return no_scheduler(req, kJobPath);
  if (auto removed = store->remove_job(*id); !removed)
    co_return api_json_error(404, req.request_id_or(), kJobPath, "Cron job not found", removed.error().to_string(),
                             kListHint);
  persist_cron_jobs_quietly(*store);
  co_return json_reply(200, Json{{"status", "deleted"}});
}

asio::awaitable<Response> cron_runs(AppStatePtr state, Request& req) {
  std::size_t n = kDefaultCronRunEntries;
  if (auto raw = query_value(req, "n"))
    if (auto parsed = parse_unsigned(*raw))
      n = static_cast<std::size_t>(std::min<std::uint64_t>(*parsed, kMaxCronRunEntries));
  Json runs = Json::array();
  for (const auto& e : state->kernel->recent_audit(n)) {
    using runtime::audit::AuditAction;
    if (e.action != AuditAction::CronJobRun && e.action != AuditAction::CronJobOutput &&
        e.action != AuditAction::CronJobFailure)
      continue;
    runs.push_back(Json{{"action", runtime::audit::audit_action_name(e.action)},
                        {"agent_id", e.agent_id},
                        {"detail", e.detail},
                        {"outcome", e.outcome},
                        {"seq", e.seq},
                        {"timestamp", e.timestamp}});
  }
  const std::size_t count = runs.size();
  co_return json_reply(200, Json{{"count", count}, {"runs", std::move(runs)}});
}

}  // namespace kestovan::api::routes
