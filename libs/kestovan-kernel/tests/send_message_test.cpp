#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <future>

#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/kernel/conversation_telemetry_runtime.hpp"
#include "kestovan/kernel/metering.hpp"
#include "kestovan/runtime/audit/compose_telemetry.hpp"
#include "support/async.hpp"
#include "turn_fixture.hpp"

namespace kestovan::kernel {
namespace {

namespace asio = boost::asio;
using runtime::agent_loop::AgentLoopOutcome;
using testing::TurnTest;

// Counts rows of the conversation-telemetry database.
std::int64_t telemetry_count(const DuskwellKernel& k, const std::string& sql) {
  auto conn = base::SqliteConnection::open(
      conversation_telemetry_db_path(k.config().conversation_telemetry, k.config().data_dir).string());
  if (!conn) return -1;
  auto st = (*conn)->prepare(sql);
  if (!st || !st->step()) return -1;
  return st->column_int64(0);
}

// Every early exit of the turn, with what it must leave behind: the error, no model call
// for a turn that never reached the loop, and the ledger rows.
struct Exit {
  const char* name;
  std::function<void(types::KernelConfig&)> config;
  std::function<void(types::AgentManifest&)> manifest;
  std::function<void(TurnTest&, const types::AgentId&)> before;
  const char* error_prefix;
  std::int64_t quota_rows;
  std::int64_t usage_rows;
};

void spend(TurnTest& t, const types::AgentId& id) {
  ASSERT_TRUE(t.kernel->metering()->store()->record({id, "gpt-4o-mini", 1, 1, 0, 0, 5.0, 0, {}, {}}));
}

const Exit kExits[] = {
    {"A_session_read_failure",
     {},
     {},
     [](TurnTest& t, const types::AgentId&) {
       auto c = t.kernel->memory()->pool()->acquire();
       ASSERT_TRUE((*c)->exec("DROP TABLE sessions"));
     },
     "Memory error: ",
     0,
     0},
    {"B_agent_quota",
     {},
     [](types::AgentManifest& m) { m.resources.max_cost_per_hour_usd = 1.0; },
     spend,
     "Resource quota exceeded: Agent ",
     1,
     1},
    // The agent's own daily limit is set above the global one, which spawning would copy in.
    {"C_global_budget", [](types::KernelConfig& c) { c.budget.max_daily_usd = 2.0; },
     [](types::AgentManifest& m) { m.resources.max_cost_per_day_usd = 100.0; }, spend,
     "Resource quota exceeded: Global daily budget exceeded: $5.0000 / $2.0000", 1, 1},
    {"D_unknown_provider",
     {},
     [](types::AgentManifest& m) { m.model.provider = "no-such-provider"; },
     {},
     "Boot failed: Agent LLM driver init failed: ",
     0,
     0},
    {"E_provider_failing_every_call",
     {},
     {},
     [](TurnTest& t, const types::AgentId&) {
       for (int i = 0; i < 12; ++i) t.provider.push(test::FakeReply::error(400, "bad request"));
     },
     "",
     0,
     0},
};

void PrintTo(const Exit& e, std::ostream* os) { *os << e.name; }

class TurnExits : public TurnTest, public ::testing::WithParamInterface<Exit> {};

TEST_P(TurnExits, EndTheTurnWithTheirErrorAndTheirRecordsOnly) {
  const Exit& exit = GetParam();
  ASSERT_TRUE(boot_fake(exit.config));
  const types::AgentId id = spawn("exit-agent", exit.manifest);
  if (exit.before) exit.before(*this, id);
  const bool reaches_loop = exit.name[0] == 'E';
  auto r = send(id, "hello");
  if (reaches_loop && r) {
    // A provider that fails every call may end the loop with its failure outcome instead.
    EXPECT_EQ(r->outcome, AgentLoopOutcome::ProviderFailure);
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with(exit.error_prefix)) << r.error().to_string();
  if (!reaches_loop) {
    EXPECT_EQ(provider.model_calls().size(), 0u);
  }
  if (exit.name[0] != 'A') {
    EXPECT_EQ(count_rows("quota_block_events", id), exit.quota_rows);
    EXPECT_EQ(count_rows("usage_events", id), exit.usage_rows);
    EXPECT_EQ(count_rows("eco_compression_events", id), 0);
  }
  EXPECT_EQ(kernel->registry().get(id)->turn_stats.turns_err, 1u);
  ASSERT_EQ(audit().size(), 1u);
  EXPECT_EQ(audit().back().detail, "agent loop failed");
  EXPECT_EQ(audit().back().outcome, "error: " + r.error().to_string());
  EXPECT_EQ(kernel->supervisor().panic_count(), 1u);
  EXPECT_EQ(kernel->turn_state().inflight(id), 0u);
}

INSTANTIATE_TEST_SUITE_P(Exits, TurnExits, ::testing::ValuesIn(kExits),
                         [](const ::testing::TestParamInfo<Exit>& param) { return std::string(param.param.name); });

TEST_F(TurnTest, OverTheHourlyTokenWindowTheCallerGetsTheQuotaErrorAndTwoRecords) {
  ASSERT_TRUE(boot_fake([](types::KernelConfig& c) { c.conversation_telemetry.enabled = true; }));
  const types::AgentId id = spawn("metered", [](types::AgentManifest& m) { m.resources.max_llm_tokens_per_hour = 10; });
  provider.push(test::FakeReply::text("first"));
  ASSERT_TRUE(send(id, "one"));  // 19 tokens: over the limit from now on
  const auto audits = audit().size();
  const auto turns_ok = kernel->registry().get(id)->turn_stats.turns_ok;

  auto refused = send(id, "two");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Resource quota exceeded: Token limit exceeded: 19 / 10");
  EXPECT_EQ(count_rows("quota_block_events", id), 1);
  EXPECT_EQ(telemetry_count(*kernel,
                            "SELECT COUNT(*) FROM conversation_runs WHERE status = 'error' AND error_text = "
                            "'Resource quota exceeded: Token limit exceeded: 19 / 10'"),
            1);
  EXPECT_EQ(telemetry_count(*kernel, "SELECT COUNT(*) FROM conversation_events WHERE kind = 'quota_block'"), 1);
  // Nothing else: no audit entry, no statistics, no model call, no open telemetry run.
  EXPECT_EQ(audit().size(), audits);
  EXPECT_EQ(kernel->registry().get(id)->turn_stats.turns_ok, turns_ok);
  EXPECT_EQ(kernel->registry().get(id)->turn_stats.turns_err, 0u);
  EXPECT_EQ(provider.model_calls().size(), 1u);
  EXPECT_FALSE(kernel->turn_state().conversation_telemetry_turns.get(id));
}

TEST_F(TurnTest, TwoMessagesAtOnceRunOneAfterTheOtherInArrivalOrder) {
  ASSERT_TRUE(boot_fake());
  const types::AgentId id = spawn("serial");
  test::FakeReply slow = test::FakeReply::text("first answer");
  slow.delay = std::chrono::milliseconds(300);
  provider.push(std::move(slow));
  provider.push(test::FakeReply::text("second answer"));

  testing::PeakInflight inflight(*kernel, id);
  auto k = kernel;
  auto first = kestovan::test::spawn_future(rt.executor(), k->send_message(id, "one"));
  ASSERT_TRUE(testing::eventually([&] { return kernel->turn_state().inflight(id) == 1; }));
  auto second = kestovan::test::spawn_future(rt.executor(), k->send_message(id, "two"));
  auto a = first.get();
  auto b = second.get();
  const std::uint32_t max_inflight = inflight.stop();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->response, "first answer");
  EXPECT_EQ(b->response, "second answer");
  EXPECT_EQ(max_inflight, 1u);
  // The second request saw the first turn's exchange: it started after the first was saved.
  ASSERT_TRUE(testing::eventually([&] { return provider.model_calls().size() == 2; }));
  EXPECT_NE(provider.model_calls()[1].body.find("first answer"), std::string::npos);
  EXPECT_EQ(kernel->turn_state().inflight(id), 0u);
}

TEST_F(TurnTest, AnAbandonedTurnReleasesTheLockAndTheCountAndLeavesNoRecords) {
  ASSERT_TRUE(boot_fake());
  const types::AgentId id = spawn("abandoned");
  test::FakeReply hanging = test::FakeReply::text("too late");
  hanging.delay = std::chrono::seconds(3);
  provider.push(std::move(hanging));
  provider.push(test::FakeReply::text("next one"));

  auto k = kernel;
  auto abandon = [k, id]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(150));
    auto turn = k->send_message(id, "wait forever");
    auto tick = timer.async_wait(asio::use_awaitable);
    auto raced = co_await (std::move(turn) || std::move(tick));
    co_return raced.index() == 1;
  };
  // On a strand: the race's winner cancels the turn on the thread the turn runs on.
  EXPECT_TRUE(kestovan::test::run_on(asio::make_strand(rt.executor()), abandon()));
  EXPECT_TRUE(testing::eventually([&] { return kernel->turn_state().inflight(id) == 0; }));
  EXPECT_TRUE(audit().empty());
  EXPECT_EQ(kernel->registry().get(id)->turn_stats.turns_ok + kernel->registry().get(id)->turn_stats.turns_err, 0u);

  // The lock is free again: the next message runs.
  auto next = send(id, "again");
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(kernel->turn_state().inflight(id), 0u);
}

TEST_F(TurnTest, TheModulePrefixPicksTheRunnerAndEachOutcomeClassIsBookedItsWay) {
  ASSERT_TRUE(boot_fake());
  struct Row {
    const char* module;
    const char* error;  // empty: the LLM turn answered
  } rows[] = {
      {"wasm:agent.wasm",
       "Internal error: WASM agent execution is not compiled into this build; rebuild kestovan-kernel with --features "
       "wasm-sandbox"},
      {"python:", "Internal error: Python execution failed: "},  // no script: the runner's error
      {"wasm", ""},
      {"Python:script.py", ""},
      {"", ""},
      {"builtin:chat", ""},
  };
  std::uint64_t panics = 0;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.module);
    const types::AgentId id =
        spawn("module-" + std::to_string(++n), [&](types::AgentManifest& m) { m.module = row.module; });
    if (!*row.error) provider.push(test::FakeReply::text("llm answer"));
    auto r = send(id, "hi");
    if (*row.error) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().to_string().starts_with(row.error)) << r.error().to_string();
      EXPECT_EQ(kernel->supervisor().panic_count(), ++panics);
      EXPECT_EQ(kernel->registry().get(id)->turn_stats.last_error_summary, r.error().to_string());
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->response, "llm answer");
    }
  }
}

// The reply notification: a trimmed preview cut on a character boundary, nothing for a blank
// reply or a workflow step.
TEST_F(TurnTest, TheReplyNotificationPreviewsTheTrimmedReplyAndSkipsWorkflowSteps) {
  ASSERT_TRUE(boot_fake());
  const types::AgentId id = spawn("notifier");
  types::OrchestrationContext ad_hoc;
  types::OrchestrationContext step;
  step.pattern = types::OrchestrationPattern{
      types::OrchestrationPatternAlternatives::Workflow{types::OrchestrationWorkflowId::generate(), 1, "draft"}};
  const std::string cut = std::string(219, 'a') + "\u00e9";  // 221 bytes: the last character does not fit
  struct Case {
    const char* label;
    std::string reply;
    std::optional<types::OrchestrationContext> ctx;
    std::optional<std::string> preview;
  } cases[] = {
      {"trimmed", "  The lamp is lit.\n", std::nullopt, "The lamp is lit."},
      {"cut on a character", cut, std::nullopt, std::string(219, 'a')},
      {"blank", " \n\t ", std::nullopt, std::nullopt},
      {"ad hoc orchestration", "done", ad_hoc, "done"},
      {"workflow step", "done", step, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto events = kernel->event_bus()->subscribe_all();
    auto k = kernel;
    kestovan::test::run_on(rt.executor(),
        k->maybe_emit_agent_assistant_reply_notification(id, "notifier", c.reply, c.ctx));
    std::optional<std::string> seen;
    while (auto e = events.try_recv())
      if (auto* sys = std::get_if<types::SystemEvent>(&e->payload.value))
        if (auto* reply = std::get_if<types::SystemEventAlternatives::AgentAssistantReply>(&sys->value))
          seen = reply->message_preview;
    EXPECT_EQ(seen, c.preview);
  }
}

TEST_F(TurnTest, AMessageForAnUnknownAgentFailsAndLeavesNoCount) {
  ASSERT_TRUE(boot_fake());
  const types::AgentId ghost = types::AgentId::generate();
  auto r = send(ghost, "anyone?");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Agent not found: " + ghost.to_string());
  EXPECT_FALSE(kernel->turn_state().agent_turn_inflight.get(ghost));
  EXPECT_TRUE(kernel->turn_state().agent_turn_locks.get(ghost));
  EXPECT_TRUE(audit().empty());
}

TEST_F(TurnTest, ACompletedTurnClosesItsTelemetryRunWithTheOutcome) {
  ASSERT_TRUE(boot_fake([](types::KernelConfig& c) { c.conversation_telemetry.enabled = true; }));
  const types::AgentId id = spawn("observed");
  provider.push(test::FakeReply::text("seen"));
  ASSERT_TRUE(send(id, "watch this"));
  EXPECT_EQ(telemetry_count(*kernel,
                            "SELECT COUNT(*) FROM conversation_runs WHERE status = 'ok' AND "
                            "json_extract(outcome_json, '$.outcome') = 'Completed' AND "
                            "json_extract(outcome_json, '$.response') = 'seen' AND "
                            "json_extract(outcome_json, '$.usage_event_id') IS NOT NULL"),
            1);
  EXPECT_EQ(telemetry_count(*kernel, "SELECT COUNT(*) FROM conversation_events WHERE kind = 'usage_recorded'"), 1);
  EXPECT_EQ(telemetry_count(*kernel, "SELECT COUNT(*) FROM conversation_events WHERE kind = 'turn_start'"), 1);
  // The loop's own events with their whole payloads.
  EXPECT_EQ(telemetry_count(*kernel,
                            "SELECT COUNT(*) FROM conversation_events WHERE kind = 'loop_iteration' AND "
                            "json_extract(payload_json, '$.iteration') = 0 AND "
                            "json_extract(payload_json, '$.max_iterations') > 0"),
            1);
  EXPECT_EQ(telemetry_count(*kernel,
                            "SELECT COUNT(*) FROM conversation_events WHERE kind = 'llm_completion' AND "
                            "json_extract(payload_json, '$.stop_reason') = 'EndTurn' AND "
                            "json_extract(payload_json, '$.text_preview') = 'seen' AND "
                            "json_extract(payload_json, '$.text_truncated') = 0 AND "
                            "json_extract(payload_json, '$.usage.input_tokens') = 12 AND "
                            "json_array_length(payload_json, '$.tool_calls_meta') = 0"),
            1);
  // Right after the turn start, the session's inference settings: none yet, both keys null.
  EXPECT_EQ(telemetry_count(*kernel,
                            "SELECT COUNT(*) FROM conversation_events i JOIN conversation_events s ON "
                            "i.run_id = s.run_id WHERE s.kind = 'turn_start' AND i.kind = 'infer_snapshot' AND "
                            "i.seq = s.seq + 1 AND json_type(i.payload_json, '$.infer_control_plane') = 'null' AND "
                            "json_type(i.payload_json, '$.active_infer_tool_patch') = 'null'"),
            1);
  EXPECT_FALSE(kernel->turn_state().conversation_telemetry_turns.get(id));
  // The compression row carries the composed prompt's figures (the whole prompt, not only the
  // message), and the kernel has taken them.
  auto conn = kernel->memory()->pool()->acquire();
  auto st = (*conn)->prepare("SELECT original_tokens_est FROM eco_compression_events WHERE agent_id = ?1");
  ASSERT_TRUE(st);
  (void)st->bind_text(1, id.to_string());
  ASSERT_TRUE(st->step());
  EXPECT_GT(st->column_int64(0), static_cast<std::int64_t>(std::string("watch this").size() / 4 + 1));
  EXPECT_FALSE(runtime::audit::compose_telemetry::take_compose_turn(id.to_string()));
}

// Two turns in flight at once on a runtime of several threads, their coroutines resuming on
// either: each run holds its own turn's events and nothing of the other's.
TEST_F(TurnTest, ConcurrentTurnsWriteOnlyIntoTheirOwnTelemetryRuns) {
  // Each agent talks to a provider of its own, so each turn's script is its own.
  test::FakeProvider other;
  ASSERT_TRUE(boot_fake([&](types::KernelConfig& c) {
    c.conversation_telemetry.enabled = true;
    c.provider_urls["groq"] = other.openai_base_url();
  }));
  const types::AgentId alpha = spawn("alpha");
  const types::AgentId beta = spawn("beta", [&](types::AgentManifest& m) {
    m.model = {"groq", "gpt-4o-mini", 4096, 0.7f, "You are the test agent.", "TEST_TURN_KEY", std::nullopt};
  });
  std::promise<void> release;
  const std::shared_future<void> both_in_flight = release.get_future().share();
  for (auto [p, call] : {std::pair{&provider, "call_alpha"}, std::pair{&other, "call_beta"}}) {
    auto first = test::FakeReply::tool_call("system_time", nlohmann::json::object(), call);
    first.hold = both_in_flight;
    p->push(std::move(first));
    p->push(test::FakeReply::text(std::string("done ") + call));
  }
  auto k = kernel;
  auto a = kestovan::test::spawn_future(rt.executor(), k->send_message(alpha, "alpha asks"));
  auto b = kestovan::test::spawn_future(rt.executor(), k->send_message(beta, "beta asks"));
  // Neither model call is answered before both turns have sent theirs.
  ASSERT_TRUE(provider.server().wait_for_requests(1, std::chrono::seconds(30)));
  ASSERT_TRUE(other.server().wait_for_requests(1, std::chrono::seconds(30)));
  release.set_value();
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());

  for (auto [name, mine, theirs] :
       {std::tuple{"alpha", "call_alpha", "call_beta"}, std::tuple{"beta", "call_beta", "call_alpha"}}) {
    SCOPED_TRACE(name);
    const std::string run = fmt::format(
        "SELECT run_id FROM conversation_events WHERE kind = 'turn_start' AND "
        "json_extract(payload_json, '$.agent_name') = '{}'",
        name);
    auto count = [&](const std::string& where) {
      return telemetry_count(*kernel,
                             "SELECT COUNT(*) FROM conversation_events WHERE run_id IN (" + run + ") AND " + where);
    };
    EXPECT_EQ(count("kind = 'turn_start'"), 1);
    EXPECT_EQ(count("kind = 'infer_snapshot'"), 1);
    EXPECT_EQ(count("kind = 'loop_iteration'"), 2);
    EXPECT_EQ(count("kind = 'llm_completion'"), 2);
    EXPECT_EQ(count(fmt::format("kind IN ('tool_start', 'tool_end') AND "
                                "json_extract(payload_json, '$.tool_use_id') = '{}'",
                                mine)),
              2);
    EXPECT_EQ(count(fmt::format("payload_json LIKE '%{}%'", theirs)), 0);
    EXPECT_EQ(count(fmt::format("kind = 'llm_completion' AND json_extract(payload_json, '$.text_preview') = 'done {}'",
                                mine)),
              1);
  }
  EXPECT_EQ(telemetry_count(*kernel, "SELECT COUNT(*) FROM conversation_runs WHERE status = 'ok'"), 2);
}

// The tool runner's events land in the run of the turn that ran the tool.
TEST_F(TurnTest, ToolCallsOfATurnAreRecordedInItsTelemetryRun) {
  ASSERT_TRUE(boot_fake([](types::KernelConfig& c) { c.conversation_telemetry.enabled = true; }));
  const types::AgentId id = spawn("tooled");
  provider.push(test::FakeReply::tool_call("system_time", nlohmann::json::object(), "call_t"));
  provider.push(test::FakeReply::text("it is now"));
  ASSERT_TRUE(send(id, "what time is it?"));
  EXPECT_EQ(telemetry_count(*kernel,
                            "SELECT COUNT(*) FROM conversation_events WHERE kind = 'tool_start' AND "
                            "json_extract(payload_json, '$.tool_use_id') = 'call_t' AND "
                            "json_extract(payload_json, '$.tool_name') = 'system_time'"),
            1);
  EXPECT_EQ(telemetry_count(*kernel,
                            "SELECT COUNT(*) FROM conversation_events WHERE kind = 'tool_end' AND "
                            "json_extract(payload_json, '$.tool_use_id') = 'call_t' AND "
                            "json_extract(payload_json, '$.content_chars') > 0"),
            1);
  EXPECT_EQ(
      telemetry_count(*kernel,
                      "SELECT COUNT(*) FROM conversation_events e JOIN conversation_events s ON "
                      "e.run_id = s.run_id WHERE e.kind = 'tool_end' AND s.kind = 'turn_start' AND e.seq > s.seq"),
      1);
}

TEST_F(TurnTest, AStopEndsARunningPlainTurnAndAFinishedTurnLeavesNothingToStop) {
  ASSERT_TRUE(boot_fake([](types::KernelConfig& c) { c.conversation_telemetry.enabled = true; }));
  const types::AgentId id = spawn("stoppable-plain");
  provider.push(test::FakeReply::text("done"));
  ASSERT_TRUE(send(id, "quick one"));
  EXPECT_EQ(kernel->stop_agent_run(id).value_or(true), false);
  const auto audits = audit().size();
  const auto stats = kernel->registry().get(id)->turn_stats;

  test::FakeReply hanging = test::FakeReply::text("too late");
  hanging.delay = std::chrono::seconds(5);
  provider.push(std::move(hanging));
  provider.push(test::FakeReply::text("after the stop"));
  auto k = kernel;
  auto stopped = kestovan::test::spawn_future(rt.executor(), k->send_message(id, "take your time"));
  ASSERT_TRUE(testing::eventually([&] { return provider.requests().size() == 2; }));
  auto first_stop = kernel->stop_agent_run(id);
  ASSERT_TRUE(first_stop);
  EXPECT_TRUE(*first_stop);
  EXPECT_EQ(kernel->stop_agent_run(id).value_or(true), false);

  auto turn = stopped.get();
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error().to_string(), "Internal error: Agent run cancelled");
  // A stop is no failure of the agent: no statistics, audit or supervisor count; its run is
  // closed and nothing of it stays registered.
  EXPECT_EQ(audit().size(), audits);
  EXPECT_EQ(kernel->registry().get(id)->turn_stats.turns_ok, stats.turns_ok);
  EXPECT_EQ(kernel->registry().get(id)->turn_stats.turns_err, stats.turns_err);
  EXPECT_EQ(telemetry_count(*kernel, "SELECT COUNT(*) FROM conversation_runs WHERE status = 'error'"), 1);
  EXPECT_FALSE(kernel->turn_state().conversation_telemetry_turns.get(id));
  EXPECT_FALSE(kernel->inject_btw(id, "still there?"));
  EXPECT_EQ(kernel->turn_state().inflight(id), 0u);

  auto next = send(id, "again");
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(next->response, "after the stop");
  EXPECT_EQ(kernel->stop_agent_run(id).value_or(true), false);
}

}  // namespace
}  // namespace kestovan::kernel
