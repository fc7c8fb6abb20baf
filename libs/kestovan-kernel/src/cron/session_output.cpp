#include "kestovan/kernel/cron/session_output.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "kernel/turn_lock.hpp"
#include "kernel_log.hpp"
#include "kestovan/base/json_text.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/memory/substrate.hpp"

namespace kestovan::kernel::cron {

namespace {

constexpr std::array<std::string_view, 5> kQuietCuratedNames = {
    "kestovan-plix-health-weekly", "kestovan-daily-budget-digest", "kestovan-agent-health-monitor",
    "kestovan-system-health-monitor", "kestovan-budget-threshold-alert"};
constexpr std::array<std::string_view, 5> kQuietProgramFragments = {
    "agent_health_monitor", "system_health_monitor", "daily_budget_digest", "budget_threshold_alert",
    "kestovan_health_ping"};

}  // namespace

bool cron_success_suppresses_session_append(std::string_view job_name, std::string_view program_path) {
  if (job_name.starts_with("test-plix-")) return true;
  for (auto name : kQuietCuratedNames)
    if (job_name == name) return true;
  for (auto fragment : kQuietProgramFragments)
    if (program_path.find(fragment) != std::string_view::npos) return true;
  return false;
}

std::string scheduler_output_envelope(const types::CronJobId& job_id, std::string_view job_name,
                                      std::string_view program_path, bool json_output, std::string_view output,
                                      base::Timestamp ran_at) {
  std::string ran = ran_at.to_rfc3339();
  if (!ran.empty() && ran.back() == 'Z') ran.replace(ran.size() - 1, 1, "+00:00");
  // nlohmann's objects keep their keys in byte order, which is the header's order.
  const nlohmann::json header{{"job_id", job_id.to_string()},
                              {"job_name", std::string(job_name)},
                              {"output_mode", json_output ? "json" : "markdown"},
                              {"program", std::string(program_path)},
                              {"ran_at", ran},
                              {"v", 2}};
  std::string out(kSchedulerEnvelopeMarker);
  out += '\n';
  out += base::compact_json(header);
  out += '\n';
  out += kSchedulerOutputMarker;
  out += '\n';
  out += base::utf8::truncate(output, kSchedulerOutputMaxBytes);
  return out;
}

boost::asio::awaitable<void> append_cron_output_to_agent_session(DuskwellKernel& k, types::AgentId agent,
                                                                 types::CronJobId job_id, std::string job_name,
                                                                 std::string program_path, bool json_output,
                                                                 std::string output) {
  if (!k.registry().get(agent)) co_return;
  TurnLock::Guard held = co_await acquire_agent_turn_lock(k.turn_state(), agent);
  // The entry again: the session it names may have changed while the lock was awaited.
  auto entry = k.registry().get(agent);
  if (!entry) co_return;
  auto& sessions = k.memory()->sessions();
  auto loaded = sessions.get_session(entry->session_id);
  if (!loaded) {
    // Rewriting a session we could not read would throw its messages away.
    kernel_log()->warn("Cron output not appended: the agent's session could not be read agent_id={} error={}", agent,
                       loaded.error().to_string());
    co_return;
  }
  memory::Session session = *loaded ? std::move(**loaded) : memory::Session::new_chat(entry->session_id, agent);
  session.messages.push_back(types::Message::assistant(
      scheduler_output_envelope(job_id, job_name, program_path, json_output, output, base::Timestamp::now())));
  if (auto saved = sessions.save_session(session); !saved)
    kernel_log()->warn("Failed to save session with cron output error={}", saved.error().to_string());
}

}  // namespace kestovan::kernel::cron
