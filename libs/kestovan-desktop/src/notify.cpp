#include "kestovan/desktop/notify.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <thread>

#include "desktop_log.hpp"
#include "embedded_images.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/desktop/shell.hpp"
#include "kestovan/kernel/event_bus.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/types/event.hpp"

namespace kestovan::desktop {

namespace os_notify {
void post_from_app(Shell& shell, std::string title, std::string body) {
  auto icon = notification_icon::notify_icon_path();
  shell.spawn_task([&shell, title = std::move(title), body = std::move(body), icon = std::move(icon)] {
    auto r = shell.platform().notify(shell.settings().app_id, title, body, icon);
    if (!r)
      desktop_log()->warn("Desktop notification failed: {}", r.error());
    else
      desktop_log()->debug("Desktop notification posted");
  });
}
}  // namespace os_notify

namespace notification_icon {
std::optional<std::string> notify_icon_path() {
  static std::once_flag once;
  static std::optional<std::string> path;
  std::call_once(once, [] {
    std::error_code ec;
    const auto p = std::filesystem::temp_directory_path(ec) / "kestovan-notification-icon.png";
    if (ec) return;
    if (base::write_file_atomic(p, images::notification_icon_png())) path = p.string();
  });
  return path;
}
}  // namespace notification_icon

bool routine_monitor_cron_quiet_success(std::string_view job_name) {
  static constexpr std::array<std::string_view, 5> kRoutine = {
      "kestovan-plix-health-weekly", "kestovan-daily-budget-digest", "kestovan-agent-health-monitor",
      "kestovan-system-health-monitor", "kestovan-budget-threshold-alert"};
  if (job_name.starts_with("test-plix-")) return true;
  for (auto n : kRoutine)
    if (n == job_name) return true;
  return false;
}

std::optional<Notification> notification_for_event(const types::Event& event) {
  using L = types::LifecycleEventAlternatives;
  using S = types::SystemEventAlternatives;
  if (const auto* le = std::get_if<types::LifecycleEvent>(&event.payload.value)) {
    if (const auto* e = std::get_if<L::Spawned>(&le->value))
      return Notification{"Agent started", fmt::format("{} is running ({})", e->name, e->agent_id.to_string())};
    if (const auto* e = std::get_if<L::Crashed>(&le->value))
      return Notification{"Agent Crashed", fmt::format("Agent {} crashed: {}", e->agent_id.to_string(), e->error)};
    return std::nullopt;
  }
  const auto* se = std::get_if<types::SystemEvent>(&event.payload.value);
  if (!se) return std::nullopt;
  if (std::get_if<S::KernelStopping>(&se->value))
    return Notification{"Kernel Stopping", "Kestovan kernel is shutting down"};
  if (const auto* e = std::get_if<S::QuotaEnforced>(&se->value))
    return Notification{"Quota Enforced", fmt::format("Agent {} quota hit: ${:.4f} / ${:.4f}", e->agent_id.to_string(),
                                                      e->spent, e->limit)};
  if (const auto* e = std::get_if<S::CronJobCompleted>(&se->value)) {
    if (routine_monitor_cron_quiet_success(e->job_name)) return std::nullopt;
    return Notification{"Scheduled job finished", fmt::format("{}: {}", e->job_name, e->output_preview)};
  }
  if (const auto* e = std::get_if<S::CronJobFailed>(&se->value))
    return Notification{"Scheduled job failed", fmt::format("{}: {}", e->job_name, e->error)};
  if (const auto* e = std::get_if<S::ApprovalPending>(&se->value))
    return Notification{"Approval needed", fmt::format("{} ({}) — {} [id: {}]", e->tool_name, e->agent_id.to_string(),
                                                       e->action_summary, e->request_id.to_string())};
  if (const auto* e = std::get_if<S::WorkflowRunFinished>(&se->value))
    return Notification{e->ok ? "Workflow finished" : "Workflow failed",
                        fmt::format("{}: {}", e->workflow_name, e->summary)};
  return std::nullopt;
}

void start_notification_listener(Shell& shell) {
  const KernelState* ks = shell.kernel_state();
  if (!ks || !ks->kernel) return;
  auto rx = ks->kernel->event_bus()->subscribe_all();
  // Its own thread and io_context: the wait parks on the bus until it closes at shutdown.
  std::thread([&shell, rx = std::move(rx)]() mutable {
    boost::asio::io_context io;
    // A parked receive is no work of the io_context's own: the guard keeps it running.
    auto guard = boost::asio::make_work_guard(io);
    auto loop = [&]() -> boost::asio::awaitable<void> {
      for (;;) {
        auto ev = co_await rx.recv();
        if (!ev) {
          if (ev.error().kind == base::BroadcastRecvError::Kind::Lagged) {
            desktop_log()->warn("Notification listener lagged, skipped {} events", ev.error().missed);
            continue;
          }
          desktop_log()->info("Event bus closed, stopping notification listener");
          guard.reset();
          co_return;
        }
        if (auto n = notification_for_event(*ev)) os_notify::post_from_app(shell, n->title, n->body);
      }
    };
    boost::asio::co_spawn(io, loop(), boost::asio::detached);
    io.run();
  }).detach();
}

}  // namespace kestovan::desktop
