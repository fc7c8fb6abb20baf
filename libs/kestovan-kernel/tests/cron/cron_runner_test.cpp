#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cron_runner_fixture.hpp"
#include "kernel/webhook_target.hpp"
#include "support/async.hpp"
#include "support/http_server.hpp"

namespace kestovan::kernel::testing {
namespace {

using Actions = types::CronActionAlternatives;
using Deliveries = types::CronDeliveryAlternatives;
using Sys = types::SystemEventAlternatives;

types::CronAction turn(std::string message, std::optional<std::uint64_t> timeout = std::nullopt) {
  return types::CronAction(Actions::AgentTurn{std::move(message), std::nullopt, timeout});
}
types::CronDelivery to_channel(std::string channel, std::string to) {
  return types::CronDelivery(Deliveries::Channel{std::move(channel), std::move(to)});
}

TEST_F(CronRunnerTest, SystemEventPublishesItsBytesAndRecordsSuccess) {
  auto job = job_of(agent, "nightly", types::CronAction(Actions::SystemEvent{"hello"}));
  auto outcome = run(job);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, "system event published");
  const std::string expected =
      nlohmann::json{{"job_id", job.id.to_string()}, {"text", "hello"}, {"type", "cron.nightly"}}.dump();
  bool found = false;
  for (auto& e : events())
    if (const auto* bytes = std::get_if<base::Bytes>(&e.payload.value))
      found = found || std::string(bytes->begin(), bytes->end()) == expected;
  EXPECT_TRUE(found);
  EXPECT_TRUE(cron_events().empty());
  auto audit = cron_audit();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].detail, fmt::format("job=nightly, id={}", job.id.to_string()));
  EXPECT_EQ(audit[0].outcome, "started");
  EXPECT_EQ(audit[1].action, AuditAction::CronJobOutput);
  EXPECT_EQ(audit[1].outcome, "ok");
  EXPECT_EQ(store->get_meta(job.id)->last_status, "ok");
}

TEST_F(CronRunnerTest, AgentTurnDeliversTheWholeReplyAndAuditsItCut) {
  const std::string reply = std::string(1000, 'r');
  provider.push(test::FakeReply::text(reply));
  auto job = job_of(agent, "wake", turn("good morning"), to_channel("fake", "chat-7"));
  auto outcome = run(job);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, reply);
  auto sent = adapter->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].recipient, "chat-7");
  EXPECT_EQ(sent[0].text, reply);
  EXPECT_FALSE(sent[0].thread);
  EXPECT_EQ(last_channel(), (nlohmann::json{{"channel", "fake"}, {"recipient", "chat-7"}}));
  auto audit = cron_audit();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[1].outcome, std::string(400, 'r'));
  EXPECT_TRUE(cron_events().empty());
  // The turn ran in the agent's session like any message.
  EXPECT_EQ(stored_session(agent).messages.size(), 2u);
}

// Each failure point with what it leaves in the store, the audit trail and on the bus.
TEST_F(CronRunnerTest, FailuresLeaveTheirRecords) {
  struct Case {
    std::string name;
    std::function<types::CronJob()> make;
    std::string error_prefix;
    bool audited;
    bool event;
  };
  const std::vector<Case> cases = {
      {"channel-missing",
       [&] {
         provider.push(test::FakeReply::text("done"));
         return job_of(agent, "to-nowhere", turn("go"), to_channel("absent", "u1"));
       },
       "channel delivery failed: ", true, true},
      {"workflow-name-unknown",
       [&] {
         return job_of(agent, "wf-missing", types::CronAction(Actions::WorkflowRun{"No Such Flow", std::nullopt, 30}));
       },
       "workflow not found: No Such Flow", false, true},
      {"workflow-uuid-unknown",
       [&] {
         return job_of(agent, "wf-uuid",
                       types::CronAction(Actions::WorkflowRun{base::Uuid::v4().to_string(), std::nullopt, 30}));
       },
       "", true, false},
      {"learning", [&] { return job_of(agent, "learn", types::CronAction(Actions::LearningAggregate{true})); },
       std::string(kLearningAggregateUnavailable), true, false},
      {"agent-unknown", [&] { return job_of(types::AgentId::generate(), "ghost", turn("anyone?")); }, "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before_events = cron_events().size();
    const auto before_audit = cron_audit().size();
    auto job = c.make();
    auto outcome = run(job);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with(c.error_prefix)) << outcome.error();
    auto meta = store->get_meta(job.id);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->consecutive_errors, 1u);
    EXPECT_EQ(meta->last_status, "error: " + outcome.error());
    auto audit = cron_audit();
    ASSERT_EQ(audit.size(), before_audit + (c.audited ? 2 : 1));
    if (c.audited) {
      EXPECT_EQ(audit.back().action, AuditAction::CronJobFailure);
      EXPECT_EQ(audit.back().outcome, outcome.error());
    }
    auto evs = cron_events();
    ASSERT_EQ(evs.size(), before_events + (c.event ? 1 : 0));
    if (c.event) {
      const auto& failed = std::get<Sys::CronJobFailed>(evs.back().value);
      EXPECT_EQ(failed.job_id, job.id.to_string());
      EXPECT_EQ(failed.error, outcome.error());
    }
  }
}

TEST_F(CronRunnerTest, AgentTurnPastItsLimitTimesOut) {
  std::promise<void> release;
  auto reply = test::FakeReply::text("late");
  reply.hold = release.get_future().share();
  provider.push(std::move(reply));
  auto job = job_of(agent, "slow", turn("hurry", 1));
  auto outcome = run_unstored(job);
  release.set_value();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "timed out after 1s");
  auto evs = cron_events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(std::get<Sys::CronJobFailed>(evs[0].value).action_kind, "agent_turn");
}

TEST_F(CronRunnerTest, ErrorsAreCutOnCharacterBoundaries) {
  // 2-byte characters: 400 bytes for the audit, 220 for the event.
  std::string error;
  for (int i = 0; i < 250; ++i) error += "é";
  provider.push(test::FakeReply::text("x"));
  adapter->fail_with(error);
  auto outcome = run(job_of(agent, "cut", turn("go"), to_channel("fake", "u")));
  ASSERT_FALSE(outcome);
  auto audit = cron_audit();
  EXPECT_EQ(audit.back().outcome.size(), 400u);
  auto evs = cron_events();
  EXPECT_EQ(std::get<Sys::CronJobFailed>(evs.back().value).error.size(), 220u);
}

// ---- delivery ------------------------------------------------------------------------------

TEST_F(CronRunnerTest, LastChannelDeliveryReadsTheStoredRecord) {
  auto& kv = kernel->memory()->structured();
  // Nothing stored: success without a send.
  EXPECT_TRUE(deliver("hi", types::CronDelivery(Deliveries::LastChannel{})));
  struct Case {
    nlohmann::json record;
    bool sends;
  };
  const std::vector<Case> cases = {
      {{{"channel", "fake"}, {"recipient", ""}}, false},
      {{{"channel", "fake"}, {"recipient", 42}}, false},
      {"not an object", false},
      {{{"channel", "fake"}, {"recipient", "u9"}, {"thread_id", "t1"}}, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(kv.set(agent, std::string(kLastChannelKey), c.record));
    EXPECT_TRUE(deliver("hi", types::CronDelivery(Deliveries::LastChannel{})));
  }
  auto sent = adapter->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].recipient, "u9");
  EXPECT_FALSE(sent[0].thread);  // the stored thread is not used
  adapter->fail_with("offline");
  auto failed = deliver("hi", types::CronDelivery(Deliveries::LastChannel{}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "last-channel delivery failed: Channel send failed: offline");
  // Empty output: nothing sent, nothing written.
  ASSERT_TRUE(kv.set(agent, std::string(kLastChannelKey), nlohmann::json{{"channel", "old"}}));
  EXPECT_TRUE(deliver("", to_channel("fake", "someone")));
  EXPECT_EQ(last_channel(), (nlohmann::json{{"channel", "old"}}));
}

TEST_F(CronRunnerTest, WebhookPostsTheBodyAndFailsOnRefusals) {
  test::HttpTestServer hook;
  hook.enqueue("POST", "/hook", test::ScriptedResponse::json(200, "{}"));
  hook.enqueue("POST", "/hook", test::ScriptedResponse::json(500, "{}"));
  hook.enqueue("POST", "/moved", [&] {
    test::ScriptedResponse r = test::ScriptedResponse::text(302, "");
    r.headers.push_back({"Location", hook.base_url() + "/hook"});
    return r;
  }());
  const auto webhook = [&](std::string path) {
    return types::CronDelivery(Deliveries::Webhook{hook.base_url() + path + "?token=s3cret"});
  };
  ASSERT_TRUE(deliver("the output", webhook("/hook")));
  auto requests = hook.requests_to("/hook");
  ASSERT_EQ(requests.size(), 1u);
  auto body = nlohmann::ordered_json::parse(requests[0].body);
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_id", "response", "timestamp"}));
  EXPECT_EQ(body["agent_id"], agent.to_string());
  EXPECT_EQ(body["response"], "the output");
  EXPECT_TRUE(body["timestamp"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");

  auto refused = deliver("x", webhook("/hook"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "webhook delivery failed: HTTP 500");
  auto moved = deliver("x", webhook("/moved"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "webhook delivery failed: HTTP 302");
  EXPECT_EQ(hook.requests_to("/hook").size(), 2u);  // the redirect was not followed
  // Private addresses the allow-list does not name are refused before any connection.
  for (const std::string url : {"file:///etc/passwd", "http://127.0.0.2:9/hook", "http://localhost:9/hook",
                                "http://169.254.169.254/latest/meta-data"}) {
    auto bad = deliver("x", types::CronDelivery(Deliveries::Webhook{url}));
    ASSERT_FALSE(bad) << url;
    EXPECT_TRUE(bad.error().starts_with("webhook delivery failed: ")) << bad.error();
  }
  EXPECT_EQ(hook.request_count(), 3u);
}

TEST(CronWebhookLog, UrlsLoseTheirSecrets) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:pw@example.org:8443/h/ook?token=s#frag", "https://example.org:8443/h/ook"},
      {"http://example.org?x=1", "http://example.org"},
      {"http://example.org/path", "http://example.org/path"},
      {"not a url", "not a url"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(webhook_url_for_log(url), shown) << url;
}

// ---- ticks ---------------------------------------------------------------------------------

TEST_F(CronRunnerTest, TickPassRunsDueJobsInTurnAndStampsTheTick) {
  EXPECT_EQ(kernel->last_cron_tick_ms(), 0);
  provider.push(test::FakeReply::text("first reply"));
  auto a = job_of(agent, "due-a", turn("one"), to_channel("fake", "u"));
  auto b = job_of(agent, "due-b", types::CronAction(Actions::SystemEvent{"tick"}));
  auto later = job_of(agent, "later", types::CronAction(Actions::SystemEvent{"not yet"}));
  later.schedule = types::CronSchedule(types::CronScheduleAlternatives::Every{3600});
  for (auto* j : {&a, &b, &later}) ASSERT_TRUE(store->add_job(*j, false));
  advance(std::chrono::seconds(61));
  const auto before = base::Timestamp::now().unix_millis();
  auto k = kernel;
  kestovan::test::run_on(rt.executor(), cron_tick_pass(*k));
  EXPECT_GE(kernel->last_cron_tick_ms(), before);
  EXPECT_EQ(adapter->sent().size(), 1u);
  EXPECT_EQ(store->get_meta(a.id)->last_status, "ok");
  EXPECT_EQ(store->get_meta(b.id)->last_status, "ok");
  EXPECT_FALSE(store->get_meta(later.id)->last_status);
  // Each was advanced to its next run: the same instant hands out nothing again.
  kestovan::test::run_on(rt.executor(), cron_tick_pass(*k));
  EXPECT_EQ(cron_audit().size(), 4u);
}

}  // namespace
}  // namespace kestovan::kernel::testing
