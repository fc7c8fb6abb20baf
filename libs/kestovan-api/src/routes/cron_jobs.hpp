#pragma once
// The cron job routes: list, create, replace, enable, inspect, run on demand and delete the
// scheduler's jobs, and the cron runs of the audit trail. Thin layers over the kernel's job
// store; a change is written to cron_jobs.json afterwards, a failed write is not reported.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http.hpp"
#include "kestovan/types/scheduler.hpp"

namespace kestovan::kernel::cron {
class CronScheduler;
}

namespace kestovan::api::routes {

// A whole job from a request body under the caller's id: "name", "schedule", "action",
// optional "delivery" and "enabled", and the owner in "agent_id". The error text is shown to
// the client unchanged.
std::expected<types::CronJob, std::string> parse_cron_job_body(const nlohmann::json& body, const types::CronJobId& id);

// A job as its JSON, null when it cannot be written.
nlohmann::json cron_job_json(const types::CronJob& job);
// Writes the store; a failure is logged, never reported to the client.
void persist_cron_jobs_quietly(kernel::cron::CronScheduler& store);

// The newest audit entries the runs route looks at, at most.
inline constexpr std::size_t kMaxCronRunEntries = 2000;
inline constexpr std::size_t kDefaultCronRunEntries = 200;

boost::asio::awaitable<Response> list_cron_jobs(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> create_cron_job(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> update_cron_job(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> toggle_cron_job(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> cron_job_status(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> run_cron_job(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> delete_cron_job(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> cron_runs(AppStatePtr state, Request& req);

}  // namespace kestovan::api::routes
