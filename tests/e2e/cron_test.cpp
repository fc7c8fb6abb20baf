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

Json json_of(const HttpAnswer& a) { return Json::parse(a.body, nullptr, false); }

// A request body a route refuses, with the status and error it answers.
struct Refusal {
  Json body;
  unsigned status;
  std::string error;
};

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

// The cron routes over HTTP: a job created, disabled and refused a run, enabled and run on
// demand (its webhook reached, its outcome in the job's record and the audit trail), replaced,
// deleted; the errors of each route on the way.
TEST(CronDaemon, JobsAreManagedAndRunOnDemandThroughTheApi) {
  test::FakeProvider provider;
  provider.push(test::FakeReply::text("on demand reply"));
  test::HttpTestServer hook;
  hook.enqueue("POST", "/hook", test::ScriptedResponse::json(200, "{}"));
  ApiDaemon d({{"E2E_FAKE_KEY", "fake-key"}, {"KESTOVAN_DISABLE_CURATED_PLIX_CRON", "1"}},
              fake_model_config(provider) + "\n[web.fetch]\nssrf_allowed_hosts = [\"127.0.0.1\"]\n");
  ASSERT_NE(d.port, 0) << d.daemon->log();
  const std::string assistant = d.assistant_id();
  ASSERT_FALSE(assistant.empty());

  Json job = {{"name", "hourly"},
              {"schedule", {{"kind", "every"}, {"every_secs", 3600}}},
              {"action", {{"kind", "agent_turn"}, {"message", "report"}}},
              {"delivery", {{"kind", "webhook"}, {"url", hook.base_url() + "/hook"}}}};
  auto refused = d.send("POST", "/api/cron/jobs", job.dump());
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(json_of(refused)["error"], "Cron job creation failed");
  EXPECT_TRUE(json_of(refused)["detail"].get<std::string>().starts_with("Invalid agent ID: ")) << refused.body;
  job["agent_id"] = assistant;
  auto created = d.send("POST", "/api/cron/jobs", job.dump());
  ASSERT_EQ(created.status, 201u) << created.body;
  ASSERT_TRUE(json_of(created)["result"].is_string()) << created.body;
  const Json result = Json::parse(json_of(created)["result"].get<std::string>());
  EXPECT_EQ(result["status"], "created");
  const std::string id = result["job_id"];
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_EQ(d.get("/api/cron/jobs?agent_id=").status, 400u);
  auto listed = json_of(d.get("/api/cron/jobs?agent_id=" + assistant));
  EXPECT_EQ(listed["total"], 1);
  EXPECT_EQ(listed["jobs"][0]["id"], id);

  auto disabled = d.send("PUT", "/api/cron/jobs/" + upper + "/enable", R"({"enabled": false})");
  EXPECT_EQ(disabled.status, 200u);
  EXPECT_EQ(json_of(disabled), (Json{{"enabled", false}, {"id", upper}}));
  auto not_run = d.send("POST", "/api/cron/jobs/" + id + "/run", "{}");
  EXPECT_EQ(not_run.status, 400u);
  EXPECT_EQ(json_of(not_run)["error"], "Job is disabled");
  EXPECT_EQ(json_of(not_run)["hint"], "PUT /api/cron/jobs/:id/enable with {\"enabled\": true}.");
  EXPECT_EQ(json_of(d.send("PUT", "/api/cron/jobs/" + id + "/enable", "{}"))["enabled"], true);
  const std::string next_run = json_of(d.get("/api/cron/jobs/" + id + "/status"))["job"]["next_run"];

  auto triggered = d.send("POST", "/api/cron/jobs/" + id + "/run", "{}");
  EXPECT_EQ(triggered.status, 200u);
  EXPECT_EQ(json_of(triggered), (Json{{"job_id", id}, {"status", "triggered"}}));
  ASSERT_TRUE(d.daemon->wait_for_log("On-demand cron job completed job=hourly", 30s)) << d.daemon->log();
  ASSERT_TRUE(hook.wait_for_requests(1, 10s));
  EXPECT_EQ(Json::parse(hook.requests_to("/hook").at(0).body)["response"], "on demand reply");
  auto status = json_of(d.get("/api/cron/jobs/" + id + "/status"));
  EXPECT_EQ(status["last_status"], "ok");
  EXPECT_EQ(status["consecutive_errors"], 0);
  EXPECT_EQ(status["job"]["next_run"], next_run);  // it was not due: the ticker's time stays
  auto runs = json_of(d.get("/api/cron/runs?n=abc"));
  ASSERT_GE(runs["count"].get<int>(), 2) << runs;
  EXPECT_EQ(runs["runs"][0]["action"], "CronJobRun");
  EXPECT_EQ(runs["runs"][0]["agent_id"], assistant);

  Json replaced = job;
  replaced["name"] = "daily";
  replaced.erase("agent_id");
  auto no_owner = d.send("PUT", "/api/cron/jobs/" + id, replaced.dump());
  EXPECT_EQ(no_owner.status, 400u);
  EXPECT_EQ(json_of(no_owner)["detail"], "Missing agent_id");
  replaced["agent_id"] = assistant;
  auto unknown = d.send("PUT", "/api/cron/jobs/6b1f1e2a-0000-4000-8000-0000000000ff", replaced.dump());
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(json_of(unknown)["error"], "Cron job update failed");
  ASSERT_EQ(d.send("PUT", "/api/cron/jobs/" + id, replaced.dump()).status, 200u);
  EXPECT_EQ(json_of(d.get("/api/cron/jobs/" + id + "/status"))["job"]["name"], "daily");

  auto bad_id = d.send("DELETE", "/api/cron/jobs/not-a-uuid", "");
  EXPECT_EQ(bad_id.status, 400u);
  EXPECT_EQ(json_of(bad_id)["error"], "Invalid job ID");
  EXPECT_EQ(json_of(bad_id)["path"], "/api/cron/jobs/:id");
  EXPECT_EQ(d.send("DELETE", "/api/cron/jobs/" + id, "").status, 200u);
  auto gone = d.send("DELETE", "/api/cron/jobs/" + id, "");
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(json_of(gone)["detail"], "Internal error: Cron job " + id + " not found");
  EXPECT_EQ(d.get("/api/cron/jobs/" + id + "/status").status, 404u);
  EXPECT_EQ(json_of(d.get("/api/cron/jobs"))["total"], 0);
  d.daemon->signal(SIGTERM);
  EXPECT_EQ(d.daemon->wait_exit(), 0) << d.daemon->log();
  EXPECT_EQ(read_json(d.root.path() / "home" / "cron_jobs.json"), Json::array());
}

// The older schedule routes over the same store: a flat body with an agent's name, a cleaned
// name and the default message; a merged update; delete answering as the cron route does.
TEST(CronDaemon, SchedulesAreCronJobsWithAFlatBody) {
  ApiDaemon d(std::map<std::string, std::string>{{"KESTOVAN_DISABLE_CURATED_PLIX_CRON", "1"}});
  ASSERT_NE(d.port, 0) << d.daemon->log();
  const std::string assistant = d.assistant_id();

  const std::vector<Refusal> refusals = {
      {{{"cron", "0 9 * * *"}, {"agent_id", "assistant"}}, 400, "Missing schedule name"},
      {{{"name", "x"}, {"cron", "   "}, {"agent_id", "assistant"}}, 400, "Invalid cron expression"},
      {{{"name", "x"}, {"cron", "0 9 * *"}, {"agent_id", "assistant"}}, 400, "Invalid cron expression"},
      {{{"name", "x"}, {"cron", "0 9 * * *"}}, 400, "Missing agent_id"},
      {{{"name", "x"}, {"cron", "0 9 * * *"}, {"agent_id", "Assistant"}}, 404, "Agent not found"},
      {{{"name", "x"}, {"cron", "0 9 * * *"}, {"agent_id", "6b1f1e2a-0000-4000-8000-0000000000ff"}},
       404,
       "Agent not found"},
  };
  for (const auto& r : refusals) {
    auto answer = d.send("POST", "/api/schedules", r.body.dump());
    EXPECT_EQ(answer.status, r.status) << r.body;
    EXPECT_EQ(json_of(answer)["error"], r.error) << r.body;
  }

  auto created = d.send("POST", "/api/schedules",
                        Json{{"name", "morning news!"}, {"cron", "0  9 * * *"}, {"agent_id", "assistant"}}.dump());
  ASSERT_EQ(created.status, 201u) << created.body;
  const Json reply = json_of(created);
  EXPECT_EQ(reply["name"], "morning-news_");
  EXPECT_EQ(reply["source"], "kernel_cron");
  EXPECT_EQ(reply["result"]["status"], "created");
  const std::string id = reply["id"];
  EXPECT_EQ(reply["result"]["job_id"], id);
  auto listed = json_of(d.get("/api/schedules"));
  ASSERT_EQ(listed["total"], 1);
  const Json& job = listed["schedules"][0];
  EXPECT_EQ(job["agent_id"], assistant);
  EXPECT_EQ(job["schedule"], (Json{{"kind", "cron"}, {"expr", "0  9 * * *"}, {"tz", nullptr}}));
  EXPECT_EQ(job["action"]["message"], "[Scheduled task]");
  EXPECT_EQ(job["action"]["timeout_secs"], 300);

  EXPECT_EQ(json_of(d.send("PUT", "/api/schedules/" + id, R"({"cron": "0 9 *"})"))["error"], "Invalid cron expression");
  auto updated = d.send("PUT", "/api/schedules/" + id, R"({"message": "headlines", "enabled": false})");
  ASSERT_EQ(updated.status, 200u) << updated.body;
  EXPECT_EQ(json_of(updated), (Json{{"job_id", id}, {"source", "kernel_cron"}, {"status", "updated"}}));
  auto after = json_of(d.get("/api/cron/jobs/" + id + "/status"))["job"];
  EXPECT_EQ(after["action"]["message"], "headlines");
  EXPECT_EQ(after["enabled"], false);
  EXPECT_EQ(after["name"], "morning-news_");
  EXPECT_EQ(json_of(d.send("PUT", "/api/schedules/6b1f1e2a-0000-4000-8000-0000000000ff", "{}"))["error"],
            "Schedule not found");

  auto bad = d.send("DELETE", "/api/schedules/nope", "");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(json_of(bad)["path"], "/api/cron/jobs/:id");
  EXPECT_EQ(json_of(d.send("POST", "/api/schedules/" + id + "/run", "{}"))["error"], "Job is disabled");
  EXPECT_EQ(d.send("DELETE", "/api/schedules/" + id, "").status, 200u);
  EXPECT_EQ(json_of(d.get("/api/schedules"))["total"], 0);
}

// Triggers over HTTP: the create checks in order, the defaults, switching one off, deletion.
TEST(CronDaemon, TriggersAreRegisteredSwitchedAndRemovedThroughTheApi) {
  ApiDaemon d(std::map<std::string, std::string>{{"KESTOVAN_DISABLE_CURATED_PLIX_CRON", "1"}});
  ASSERT_NE(d.port, 0) << d.daemon->log();
  const std::string assistant = d.assistant_id();

  const std::vector<Refusal> refusals = {
      {{{"pattern", "all"}}, 400, "Missing agent_id"},
      {{{"agent_id", "nope"}, {"pattern", "all"}}, 400, "Invalid agent_id"},
      {{{"agent_id", assistant}}, 400, "Missing pattern"},
      {{{"agent_id", assistant}, {"pattern", nullptr}}, 400, "Invalid trigger pattern"},
      {{{"agent_id", "6b1f1e2a-0000-4000-8000-0000000000ff"}, {"pattern", "all"}}, 404, "Trigger registration failed"},
  };
  for (const auto& r : refusals) {
    auto answer = d.send("POST", "/api/triggers", r.body.dump());
    EXPECT_EQ(answer.status, r.status) << r.body;
    EXPECT_EQ(json_of(answer)["error"], r.error) << r.body;
  }

  auto first = d.send("POST", "/api/triggers",
                      Json{{"agent_id", assistant}, {"pattern", {{"all", nullptr}}}, {"max_fires", -1}}.dump());
  ASSERT_EQ(first.status, 201u) << first.body;
  const std::string id = json_of(first)["trigger_id"];
  EXPECT_EQ(json_of(first)["agent_id"], assistant);
  auto second = d.send("POST", "/api/triggers",
                       Json{{"agent_id", assistant},
                            {"pattern", {{"content_match", {{"substring", "deploy"}}}}},
                            {"prompt_template", "Saw {{event}}"},
                            {"max_fires", 2}}
                           .dump());
  ASSERT_EQ(second.status, 201u) << second.body;

  auto listed = json_of(d.get("/api/triggers?agent_id=not-a-uuid"));
  ASSERT_TRUE(listed.is_array()) << listed;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["pattern"], "all");
  EXPECT_EQ(listed[0]["prompt_template"], "Event: {{event}}");
  EXPECT_EQ(listed[0]["max_fires"], 0);
  EXPECT_TRUE(listed[0]["created_at"].get<std::string>().ends_with("+00:00")) << listed[0];
  EXPECT_EQ(listed[1]["pattern"], (Json{{"content_match", {{"substring", "deploy"}}}}));
  EXPECT_EQ(listed[1]["max_fires"], 2);

  EXPECT_EQ(json_of(d.send("PUT", "/api/triggers/" + id, R"({"enabled": "false"})"))["error"], "Missing enabled field");
  auto off = d.send("PUT", "/api/triggers/" + id, R"({"enabled": false})");
  EXPECT_EQ(json_of(off), (Json{{"enabled", false}, {"status", "updated"}, {"trigger_id", id}}));
  EXPECT_EQ(json_of(d.get("/api/triggers?agent_id=" + assistant))[0]["enabled"], false);

  EXPECT_EQ(json_of(d.send("DELETE", "/api/triggers/zzz", ""))["error"], "Invalid trigger ID");
  EXPECT_EQ(json_of(d.send("DELETE", "/api/triggers/" + id, "")), (Json{{"status", "removed"}, {"trigger_id", id}}));
  auto again = d.send("DELETE", "/api/triggers/" + id, "");
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(json_of(again)["detail"], "No trigger registered for id " + id + ".");
  EXPECT_EQ(json_of(d.get("/api/triggers")).size(), 1u);
}

}  // namespace
}  // namespace kestovan::e2e
