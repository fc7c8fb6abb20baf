#pragma once
// A scheduled PLIX program's output in its agent's chat: one assistant message framed by the
// scheduler output envelope, whose one-line JSON header lets the dashboard show it as a job
// card. Routine monitoring jobs that succeed stay out of the chat.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "kestovan/base/time.hpp"
#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/scheduler.hpp"

namespace kestovan::kernel {
class DuskwellKernel;
}

namespace kestovan::kernel::cron {

inline constexpr std::string_view kSchedulerEnvelopeMarker = "<<<KESTOVAN_SCHEDULER_V2>>>";
inline constexpr std::string_view kSchedulerOutputMarker = "<<<SCHEDULER_OUTPUT>>>";
inline constexpr std::size_t kSchedulerOutputMaxBytes = 20'000;

// True for the curated monitors and PLIX smoke tests, whose successes nobody needs to read.
bool cron_success_suppresses_session_append(std::string_view job_name, std::string_view program_path);

// The envelope text: marker, header {"job_id","job_name","output_mode","program","ran_at","v":2},
// output marker, and the output cut to 20,000 bytes on a character boundary.
std::string scheduler_output_envelope(const types::CronJobId& job_id, std::string_view job_name,
                                      std::string_view program_path, bool json_output, std::string_view output,
                                      base::Timestamp ran_at);

// Appends the envelope to the agent's current session under the agent's turn lock, so a turn
// running meanwhile loses neither its messages nor this one. An unregistered agent is a no-op;
// a session that cannot be read is left alone and a failed save is logged.
boost::asio::awaitable<void> append_cron_output_to_agent_session(DuskwellKernel& kernel, types::AgentId agent,
                                                                 types::CronJobId job_id, std::string job_name,
                                                                 std::string program_path, bool json_output,
                                                                 std::string output);

}  // namespace kestovan::kernel::cron
