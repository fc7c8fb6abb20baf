// Kernel events as notifications, the tray's texts, the Help menu and the shortcuts.

#include <gtest/gtest.h>

#include "desktop_fixture.hpp"
#include "kestovan/desktop/notify.hpp"
#include "kestovan/desktop/tray.hpp"
#include "kestovan/types/event.hpp"

namespace kestovan::desktop {
namespace {

using L = types::LifecycleEventAlternatives;
using S = types::SystemEventAlternatives;

types::Event event_of(types::EventPayload payload) {
  return types::Event::create(types::AgentId::generate(), types::EventTarget{types::EventTargetAlternatives::System{}},
                              std::move(payload));
}
types::Event system(auto alt) { return event_of(types::EventPayload{types::SystemEvent{std::move(alt)}}); }
types::Event lifecycle(auto alt) { return event_of(types::EventPayload{types::LifecycleEvent{std::move(alt)}}); }

TEST(Notifications, EventsMapToTitlesAndBodies) {
  const auto id = types::AgentId::generate();
  const std::string ids = id.to_string();
  S::CronJobCompleted quiet;
  quiet.job_name = "kestovan-daily-budget-digest";
  S::CronJobCompleted loud = quiet;
  loud.job_name = "Kestovan-daily-budget-digest";
  loud.output_preview = "done";
  S::CronJobFailed failed;
  failed.job_name = "kestovan-daily-budget-digest";
  failed.error = "boom";
  S::QuotaEnforced quota;
  quota.agent_id = id, quota.spent = 1.5, quota.limit = 1;
  S::ApprovalPending approval;
  approval.agent_id = id, approval.tool_name = "shell_exec", approval.action_summary = "rm -rf /tmp/x";
  S::WorkflowRunFinished wf;
  wf.workflow_name = "nightly", wf.summary = "3 steps", wf.ok = false;

  struct Case {
    types::Event event;
    std::optional<Notification> expected;
  };
  std::vector<Case> cases;
  cases.push_back(
      {lifecycle(L::Spawned{id, "helper"}), Notification{"Agent started", "helper is running (" + ids + ")"}});
  cases.push_back({lifecycle(L::Crashed{id, "oom"}), Notification{"Agent Crashed", "Agent " + ids + " crashed: oom"}});
  cases.push_back({lifecycle(L::Started{id}), std::nullopt});
  cases.push_back({system(S::KernelStopping{}), Notification{"Kernel Stopping", "Kestovan kernel is shutting down"}});
  cases.push_back({system(quota), Notification{"Quota Enforced", "Agent " + ids + " quota hit: $1.5000 / $1.0000"}});
  cases.push_back({system(quiet), std::nullopt});
  cases.push_back({system(loud), Notification{"Scheduled job finished", "Kestovan-daily-budget-digest: done"}});
  cases.push_back({system(failed), Notification{"Scheduled job failed", "kestovan-daily-budget-digest: boom"}});
  cases.push_back({system(approval), Notification{"Approval needed", "shell_exec (" + ids + ") — rm -rf /tmp/x [id: " +
                                                                         approval.request_id.to_string() + "]"}});
  cases.push_back({system(wf), Notification{"Workflow failed", "nightly: 3 steps"}});
  wf.ok = true;
  cases.push_back({system(wf), Notification{"Workflow finished", "nightly: 3 steps"}});
  cases.push_back({system(S::KernelStarted{}), std::nullopt});
  for (const auto& c : cases) {
    auto got = notification_for_event(c.event);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.event.to_json();
    if (got) {
      EXPECT_EQ(got->title, c.expected->title);
      EXPECT_EQ(got->body, c.expected->body);
    }
  }
}

TEST(Notifications, RoutineJobNames) {
  for (auto [name, quiet] : std::vector<std::pair<std::string, bool>>{{"test-plix-x", true},
                                                                      {"test-plix-", true},
                                                                      {"test-plix", false},
                                                                      {"kestovan-agent-health-monitor", true},
                                                                      {"kestovan-agent-health-monitor2", false},
                                                                      {"kestovan-plix-health-weekly", true}})
    EXPECT_EQ(routine_monitor_cron_quiet_success(name), quiet) << name;
}

TEST(Notifications, PostedThroughThePlatformWithTheIcon) {
  kestovan::test::TempDir dir;
  test::HeadlessDesktop d(dir.path());
  auto icon = notification_icon::notify_icon_path();
  ASSERT_TRUE(icon);
  EXPECT_TRUE(std::filesystem::file_size(*icon) > 100);
  EXPECT_EQ(icon, notification_icon::notify_icon_path());
}

TEST(Tray, UptimeAndQuitTexts) {
  for (auto [s, text] : std::vector<std::pair<std::uint64_t, std::string>>{{0, "0s"},
                                                                           {59, "59s"},
                                                                           {60, "1m 0s"},
                                                                           {3599, "59m 59s"},
                                                                           {3600, "1h 0m"},
                                                                           {86400, "24h 0m"},
                                                                           {90061, "25h 1m"}})
    EXPECT_EQ(format_uptime(s), text) << s;
  EXPECT_EQ(quit_question(1), "1 agent is currently running.\n\nQuit anyway?");
  EXPECT_EQ(quit_question(2), "2 agents are currently running.\n\nQuit anyway?");
}

TEST(Tray, FifteenEntriesAndTheSidecarForm) {
  kestovan::test::TempDir dir;
  test::HeadlessDesktop d(dir.path(), 1);  // no daemon on port 1: the count reads 0
  d.manage();
  const auto menu = tray_menu(d.shell());
  ASSERT_EQ(menu.size(), 15u);
  const std::vector<std::string> ids = {"show",
                                        "browser",
                                        "",
                                        "agents_info",
                                        "status_info",
                                        "",
                                        "mx_info",
                                        "open_mx_learnings",
                                        "run_mx_digest",
                                        "",
                                        "launch_at_login",
                                        "check_updates",
                                        "open_config",
                                        "",
                                        "quit"};
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(menu[i].id, ids[i]) << i;
  EXPECT_EQ(menu[3].text, "Agents: 0 running");
  EXPECT_EQ(menu[4].text, "Status: Running (0s)");
  EXPECT_EQ(menu[6].text, "Skills workspace: off (see config)");
  EXPECT_FALSE(menu[7].enabled);
  EXPECT_EQ(menu[10].kind, MenuItem::Kind::Check);
  EXPECT_EQ(menu[11].text, "Check for Updates...");
}

TEST(HelpMenu, TwelveEntriesInOrder) {
  kestovan::test::TempDir dir;
  test::HeadlessDesktop d(dir.path());
  const auto items = help_menu_items(d.shell());
  ASSERT_EQ(items.size(), 12u);
  EXPECT_EQ(items[0].text, "Get Help (Email)…");
  EXPECT_EQ(items[2].kind, MenuItem::Kind::Separator);
  EXPECT_EQ(items[6].text, "Website — kestovan.ai");
  EXPECT_EQ(items[11].id, "help_generate_diagnostics");
}

}  // namespace
}  // namespace kestovan::desktop
