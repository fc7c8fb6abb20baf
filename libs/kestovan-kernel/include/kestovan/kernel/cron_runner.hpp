#pragma once
// Running scheduled jobs: one job's action with its delivery and its records (store, audit,
// bus), one pass of the cron ticker, and the ticker loop itself.
//
//   auto outcome = co_await cron_run_job(kernel, job);   // output text, or the error text
//   co_await cron_tick_pass(kernel);                      // what the 15-second loop runs

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "kestovan/types/scheduler.hpp"

namespace kestovan::kernel {

class DuskwellKernel;

// Byte cuts (on a character boundary) of what audit entries and cron events carry.
inline constexpr std::size_t kCronAuditCutBytes = 400;
inline constexpr std::size_t kCronEventCutBytes = 220;
inline constexpr std::uint64_t kCronDefaultTurnSecs = 120;
// A scheduled PLIX run's time limit (default and bounds) and the output it keeps.
inline constexpr std::uint64_t kPlixDefaultSecs = 300;
inline constexpr std::uint64_t kPlixMinSecs = 10;
inline constexpr std::uint64_t kPlixMaxSecs = 3600;
inline constexpr std::size_t kPlixStdoutCapBytes = 1572864;
inline constexpr std::size_t kPlixStderrCapBytes = 524288;
// The key of an agent's last chat channel in its key-value store.
inline constexpr std::string_view kLastChannelKey = "delivery.last_channel";

// Runs the job once: its action, its delivery, then the store's bookkeeping, the audit entries
// and the cron event. Never retries, logs nothing of its own.
boost::asio::awaitable<std::expected<std::string, std::string>> cron_run_job(DuskwellKernel& kernel,
                                                                             types::CronJob job);

// A job run now, outside the ticker, as a task of its own on the kernel's executor: its end
// shows only in the logs ("On-demand cron job completed" / "... failed"), the store and the
// audit trail. False when the kernel runs no tasks yet.
bool start_on_demand_cron_run(const std::shared_ptr<DuskwellKernel>& kernel, types::CronJob job);

// Sends a job's output where its delivery says; an empty output sends nothing.
boost::asio::awaitable<std::expected<void, std::string>> cron_deliver_response(DuskwellKernel& kernel,
                                                                               types::AgentId agent,
                                                                               std::string response,
                                                                               types::CronDelivery delivery);

// One pass of the ticker: the due jobs, one after another. Stamps the last tick.
boost::asio::awaitable<void> cron_tick_pass(DuskwellKernel& kernel);

// The ticker: a pass every `cron_tick_period` (the first one period after the start), a save
// of the store every 20th pass and at the pass that sees the shutdown signal, where it ends.
boost::asio::awaitable<void> run_cron_ticker(DuskwellKernel& kernel);

// The webhook body: agent id, the text and the time of the request.
std::string cron_webhook_body(const types::AgentId& agent, std::string_view response, base::Timestamp now);

}  // namespace kestovan::kernel
