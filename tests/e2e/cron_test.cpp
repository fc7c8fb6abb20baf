// Scheduled jobs through the real daemon: jobs found due in cron_jobs.json run at the ticker's
// first pass, their outcome is on disk, and a daemon killed afterwards runs none of them again.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "api_daemon.hpp"
#include "kestovan/base/time.hpp"
#include "support/http_server.hpp"

namespace kestovan::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kTurnJob = "6b1f1e2a-0000-4000-8000-000000000001";
constexpr const char* kWorkflowJob = "6b1f1e2a-0000-4000-8000-000000000002";

Json job_record(const std::string& id, const std::string& agent, const std::string& name, Json action, Json delivery,
                const std::string& due) {
  return Json{{"job",
               {{"id", id},
                {"agent_id", agent},
                {"name", name},
                {"enabled", true},
                {"schedule", {{"kind", "every"}, {"every_secs", 3600}}},
                {"action", std::move(action)},
                {"delivery", std::move(delivery)},
                {"created_at", "2026-01-01T00:00:00Z"},
                {"last_run", nullptr},
                {"next_run", due}}},
              {"one_shot", false},
              {"last_status", nullptr},
              {"consecutive_errors", 0}};
}

Json read_json(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str(), nullptr, false);
}

TEST(CronDaemon, DueJobsRunAtTheFirstPassAndAreNotReplayedAfterAKill) {
  test::FakeProvider provider;
  provider.push(test::FakeReply::text("scheduled reply"));
  provider.push(test::FakeReply::text("workflow step reply"));
  test::HttpTestServer hook;
  hook.enqueue("POST", "/hook", test::ScriptedResponse::json(200, "{}"));

  // A first start makes the data home and its default assistant.
  ApiDaemon d({{"E2E_FAKE_KEY", "fake-key"}, {"KESTOVAN_DISABLE_CURATED_PLIX_CRON", "1"}},
              fake_model_config(provider) + "\n[web.fetch]\nssrf_allowed_hosts = [\"127.0.0.1\"]\n");
  ASSERT_NE(d.port, 0) << d.daemon->log();
  const std::string assistant = d.assistant_id();
  ASSERT_FALSE(assistant.empty());
  d.daemon->signal(SIGTERM);
  ASSERT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();

  const fs::path home = d.root.path() / "home";
  fs::create_directories(home / "workflows");
  std::ofstream(home / "workflows" / "digest.json") << R"({
  "id": "3c3c3c3c-1111-4222-8333-444444444444",
  "name": "Digest",
  "description": "",
  "steps": [{"name": "one", "agent": {"name": "assistant"}, "prompt_template": "{{input}}", "mode": "sequential"}],
  "created_at": "2026-01-01T00:00:00Z"
})";
  const std::string due = base::Timestamp::now().to_rfc3339();
  Json jobs = Json::array(
      {job_record(kTurnJob, assistant, "morning", {{"kind", "agent_turn"}, {"message", "good morning"}},
                  {{"kind", "webhook"}, {"url", hook.base_url() + "/hook"}}, due),
       job_record(kWorkflowJob, assistant, "digest",
                  {{"kind", "workflow_run"}, {"workflow_id", "Digest"}, {"input", "today"}}, {{"kind", "none"}}, due)});
  std::ofstream(home / "cron_jobs.json") << jobs.dump(2);
  d.restart("daemon-2.log");
  ASSERT_NE(d.port, 0) << d.daemon->log();
  // The real 15-second period: the first pass comes one period after the start.
  ASSERT_TRUE(d.daemon->wait_for_log("Cron job completed successfully job=morning", 60s)) << d.daemon->log();
  ASSERT_TRUE(d.daemon->wait_for_log("Cron job completed successfully job=digest", 60s)) << d.daemon->log();
  ASSERT_TRUE(hook.wait_for_requests(1, 10s));
  auto body = Json::parse(hook.requests_to("/hook").at(0).body);
  EXPECT_EQ(body["agent_id"], assistant);
  EXPECT_EQ(body["response"], "scheduled reply");

  d.daemon->signal(SIGKILL);
  d.daemon->wait_exit();
  const Json after = read_json(home / "cron_jobs.json");
  ASSERT_TRUE(after.is_array()) << after;
  ASSERT_EQ(after.size(), 2u) << after;
  const auto now = base::Timestamp::now();
  for (const auto& record : after) {
    const Json& job = record["job"];
    SCOPED_TRACE(job.dump());
    EXPECT_TRUE(job["id"] == kTurnJob || job["id"] == kWorkflowJob);
    EXPECT_EQ(job["agent_id"], assistant);
    EXPECT_EQ(record["last_status"], "ok");
    auto next = base::Timestamp::parse_rfc3339(job["next_run"].get<std::string>());
    ASSERT_TRUE(next);
    EXPECT_GT(next->time_point(), now.time_point());
  }

  // Restarted, the daemon loads both and runs neither: their next runs lie an hour ahead.
  d.restart("daemon-3.log");
  ASSERT_NE(d.port, 0) << d.daemon->log();
  EXPECT_TRUE(d.daemon->wait_for_log("Loaded 2 cron job(s) from disk")) << d.daemon->log();
  EXPECT_TRUE(d.daemon->wait_for_log("Cron scheduler active with 2 job(s)")) << d.daemon->log();
  d.daemon->signal(SIGTERM);
  EXPECT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();
  EXPECT_EQ(d.daemon->count("Cron job completed"), 0u);
  EXPECT_EQ(hook.requests_to("/hook").size(), 1u);
  EXPECT_EQ(read_json(home / "cron_jobs.json"), after);
}

}  // namespace
}  // namespace kestovan::e2e
