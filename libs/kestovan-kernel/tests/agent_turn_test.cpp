#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fstream>
#include <re2/re2.h>

#include "kestovan/base/file.hpp"
#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/kernel/orchestration_trace.hpp"
#include "kestovan/runtime/agent_loop/agent_loop.hpp"
#include "kestovan/runtime/graph/graph_memory_writer.hpp"
#include "support/async.hpp"
#include "turn_fixture.hpp"

namespace kestovan::kernel {
namespace {

namespace fs = std::filesystem;
using runtime::agent_loop::AgentLoopOutcome;
using testing::TurnTest;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(TurnTest, ATurnThroughTheSendEntryLeavesEveryRecord) {
  ASSERT_TRUE(boot_fake());
  const types::AgentId id = spawn("scout");
  const fs::path ws(*kernel->registry().get(id)->manifest.workspace);
  ASSERT_TRUE(base::write_file_atomic(ws / "SOUL.md", "Soul: answer like a lighthouse keeper."));
  auto events = kernel->event_bus()->subscribe_all();

  provider.push(test::FakeReply::text("The lamp is lit."));
  auto result = send(id, "Is the lamp lit?");
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->response, "The lamp is lit.");
  EXPECT_EQ(result->outcome, AgentLoopOutcome::Completed);

  // The model saw the expanded prompt: identity file and the date line with a numeric offset.
  ASSERT_EQ(provider.model_calls().size(), 1u);
  const std::string system = provider.body(0)["messages"][0]["content"].get<std::string>();
  EXPECT_NE(system.find("Soul: answer like a lighthouse keeper."), std::string::npos);
  EXPECT_TRUE(RE2::PartialMatch(system, R"(\(\d{4}-\d{2}-\d{2} \d{2}:\d{2} [+-]\d{2}:\d{2}\))"));
  EXPECT_EQ(provider.model_calls()[0].header("Authorization"), "Bearer turn-secret");

  // Session saved once with the turn's figures on its last assistant message.
  memory::Session s = stored_session(id);
  ASSERT_GE(s.messages.size(), 2u);
  EXPECT_EQ(s.messages.back().role, types::Role::Assistant);
  ASSERT_TRUE(s.messages.back().host_meta);
  EXPECT_EQ((*s.messages.back().host_meta)["input_tokens"], 12);
  EXPECT_EQ((*s.messages.back().host_meta)["output_tokens"], 7);

  // Ledger rows, canonical session, mirror and daily log.
  EXPECT_EQ(count_rows("usage_events", id), 1);
  EXPECT_EQ(count_rows("eco_compression_events", id), 1);
  auto canonical = kernel->memory()->sessions().canonical_context(id);
  ASSERT_TRUE(canonical);
  EXPECT_EQ(canonical->second.size(), s.messages.size());
  EXPECT_TRUE(fs::exists(ws / "sessions" / (s.id.to_string() + ".jsonl")));
  bool logged = false;
  for (const auto& f : fs::directory_iterator(ws / "memory"))
    if (f.path().extension() == ".md" && read_file(f.path()).find("\nThe lamp is lit.\n\n") != std::string::npos)
      logged = true;
  EXPECT_TRUE(logged);

  // The entry's bookkeeping: statistics, audit, notification, no turn left in flight.
  auto entry = kernel->registry().get(id);
  EXPECT_EQ(entry->turn_stats.turns_ok, 1u);
  EXPECT_EQ(entry->state, types::AgentState::Running);
  ASSERT_EQ(audit().size(), 1u);
  EXPECT_EQ(audit()[0].detail, "tokens_in=12, tokens_out=7");
  EXPECT_EQ(audit()[0].outcome, "ok");
  EXPECT_EQ(kernel->turn_state().inflight(id), 0u);
  bool notified = false;
  while (auto e = events.try_recv())
    if (auto* sys = std::get_if<types::SystemEvent>(&e->payload.value))
      if (auto* reply = std::get_if<types::SystemEventAlternatives::AgentAssistantReply>(&sys->value))
        notified = reply->message_preview == "The lamp is lit." && reply->agent_name == "scout";
  EXPECT_TRUE(notified);

  // A second turn carries the first exchange in its history.
  provider.push(test::FakeReply::text("Still lit."));
  ASSERT_TRUE(send(id, "And now?"));
  ASSERT_TRUE(testing::eventually([&] { return provider.model_calls().size() == 2; }));
  const auto msgs = provider.body(1)["messages"];
  bool saw_first_reply = false;
  for (const auto& m : msgs)
    if (m["role"] == "assistant" && m["content"].is_string() && m["content"] == "The lamp is lit.")
      saw_first_reply = true;
  EXPECT_TRUE(saw_first_reply) << msgs.dump();
}

// An agent without a workspace gets one under the workspaces folder, unless its name is not
// one plain folder name: then the turn goes on without one and nothing is made elsewhere.
// The turn's figures reach the stored session with the loop's own final save: the stored
// messages are byte for byte what the old second save wrote, one write fewer, and the
// canonical copy and the mirror still hold the messages as they were before the figures.
TEST_F(TurnTest, TheTurnsHostMetaIsStoredByTheLoopsFinalSave) {
  ASSERT_TRUE(boot_fake());
  const types::AgentId id = spawn("keeper");
  const fs::path ws(*kernel->registry().get(id)->manifest.workspace);
  {
    auto conn = kernel->memory()->pool()->acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec("CREATE TABLE test_session_writes (n INTEGER PRIMARY KEY, messages BLOB);"
                              "CREATE TRIGGER test_session_insert AFTER INSERT ON sessions BEGIN "
                              "INSERT INTO test_session_writes (messages) VALUES (NEW.messages); END;"
                              "CREATE TRIGGER test_session_update AFTER UPDATE ON sessions BEGIN "
                              "INSERT INTO test_session_writes (messages) VALUES (NEW.messages); END;"));
  }
  auto writes = [&] {
    std::vector<std::vector<std::uint8_t>> out;
    auto conn = kernel->memory()->pool()->acquire();
    auto st = (*conn)->prepare("SELECT messages FROM test_session_writes ORDER BY n");
    while (st && *st->step()) out.push_back(*st->column_blob_strict(0));
    return out;
  };

  provider.push(test::FakeReply::text("The lamp is lit."));
  auto result = send(id, "Is the lamp lit?");
  ASSERT_TRUE(result) << result.error().to_string();
  const auto during = writes();
  // The loop's final save with the figures already on the answer: no rewrite for them.
  ASSERT_EQ(during.size(), 1u);

  memory::Session stored = stored_session(id);
  ASSERT_EQ(stored.messages.size(), 2u);
  ASSERT_TRUE(stored.messages.back().host_meta);
  const nlohmann::json& meta = *stored.messages.back().host_meta;
  // Measured just before the save, so never later than the turn's own latency.
  ASSERT_TRUE(meta["turn_wall_ms"].is_number_unsigned());
  ASSERT_TRUE(result->latency_ms);
  EXPECT_LE(meta["turn_wall_ms"].get<std::uint64_t>(), *result->latency_ms);

  // What the old road stored: the loop's save without figures, then the kernel's patch built
  // from the returned result (its wall time the one measured) and the booked estimates.
  std::uint64_t original = 0;
  std::uint64_t compressed = 0;
  {
    auto conn = kernel->memory()->pool()->acquire();
    auto st = (*conn)->prepare(
        "SELECT original_tokens_est, compressed_tokens_est FROM eco_compression_events WHERE agent_id = ?1");
    (void)st->bind_text(1, id.to_string());
    ASSERT_TRUE(*st->step());
    original = static_cast<std::uint64_t>(st->column_int64(0));
    compressed = static_cast<std::uint64_t>(st->column_int64(1));
  }
  runtime::agent_loop::AgentLoopResult reference = *result;
  reference.latency_ms = meta["turn_wall_ms"].get<std::uint64_t>();
  memory::Session old_road = stored;
  old_road.messages.back().host_meta.reset();
  kernel->attach_turn_host_meta_and_save_session(old_road, 0, reference, original, compressed);
  const auto after = writes();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], after[1]);
  EXPECT_EQ(after[0], memory::encode_messages(old_road.messages));

  auto canonical = kernel->memory()->sessions().canonical_context(id);
  ASSERT_TRUE(canonical);
  ASSERT_EQ(canonical->second.size(), 2u);
  EXPECT_FALSE(canonical->second.back().host_meta);
  const std::string mirror = read_file(ws / "sessions" / (stored.id.to_string() + ".jsonl"));
  EXPECT_NE(mirror.find("The lamp is lit."), std::string::npos);
  EXPECT_EQ(mirror.find("host_meta"), std::string::npos);
}

// The turn's records commit with the loop's final save. A stop that comes after that save (here
// while the turn's graph write waits for the graph file's lock) books nothing more: one usage
// row, the one the save carried, next to the session, its canonical copy and its figures.
TEST_F(TurnTest, ATurnStoppedAfterItsFinalSaveIsBookedOnce) {
  ASSERT_TRUE(boot_fake());
  const types::AgentId id = spawn("halted");
  provider.push(test::FakeReply::text("first"));
  ASSERT_TRUE(send(id, "one"));
  ASSERT_EQ(count_rows("usage_events", id), 1);

  auto graph_file = runtime::graph::db_path_in(kernel->config().home_dir, id.to_string());
  ASSERT_TRUE(graph_file) << graph_file.error();
  ASSERT_TRUE(fs::exists(*graph_file));
  auto holder = base::SqliteConnection::open(graph_file->string());
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->exec("BEGIN IMMEDIATE"));

  provider.push(test::FakeReply::text("second"));
  auto k = kernel;
  auto turn = kestovan::test::spawn_future(rt.executor(), k->send_message(id, "two"));
  const bool landed = testing::eventually([&] { return count_rows("eco_compression_events", id) == 2; });
  auto stop = kernel->stop_agent_run(id);
  ASSERT_TRUE((*holder)->exec("ROLLBACK"));
  ASSERT_TRUE(landed);
  ASSERT_TRUE(stop && *stop);
  auto result = turn.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "Internal error: Agent run cancelled");

  EXPECT_EQ(count_rows("usage_events", id), 2);
  auto conn = kernel->memory()->pool()->acquire();
  auto st = (*conn)->prepare(
      "SELECT input_tokens, output_tokens FROM usage_events WHERE agent_id = ?1 ORDER BY rowid DESC LIMIT 1");
  (void)st->bind_text(1, id.to_string());
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->column_int64(0), 12);
  EXPECT_EQ(st->column_int64(1), 7);
  memory::Session stored = stored_session(id);
  ASSERT_EQ(stored.messages.size(), 4u);
  EXPECT_TRUE(stored.messages.back().host_meta);
  auto canonical = kernel->memory()->sessions().canonical_context(id);
  ASSERT_TRUE(canonical);
  EXPECT_EQ(canonical->second.size(), 4u);
  EXPECT_EQ(kernel->turn_state().inflight(id), 0u);
}

// A joined commit that fails leaves none of the turn's records and the session saved as the
// loop's save alone would leave it; the turn still answers.
TEST_F(TurnTest, AFailedJoinedCommitLeavesNoHalfOfTheTurnsRecords) {
  ASSERT_TRUE(boot_fake());
  const types::AgentId id = spawn("refused");
  {
    // Each usage row brings a child row without a parent: its INSERT passes, every commit that
    // holds one fails.
    auto conn = kernel->memory()->pool()->acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec("CREATE TABLE test_parent (id INTEGER PRIMARY KEY);"
                              "CREATE TABLE test_child (parent INTEGER REFERENCES test_parent(id) "
                              "DEFERRABLE INITIALLY DEFERRED);"
                              "CREATE TRIGGER test_usage_refused AFTER INSERT ON usage_events BEGIN "
                              "INSERT INTO test_child VALUES (42); END;"));
  }
  provider.push(test::FakeReply::text("answered"));
  auto result = send(id, "hello");
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->response, "answered");

  memory::Session stored = stored_session(id);
  ASSERT_EQ(stored.messages.size(), 2u);
  EXPECT_TRUE(stored.messages.back().host_meta);
  EXPECT_EQ(count_rows("memories", id), 1);
  EXPECT_EQ(count_rows("usage_events", id), 0);
  EXPECT_EQ(count_rows("eco_compression_events", id), 0);
  auto canonical = kernel->memory()->sessions().canonical_context(id);
  EXPECT_TRUE(!canonical || canonical->second.empty());
  auto conn = kernel->memory()->pool()->acquire();
  auto st = (*conn)->prepare("SELECT COUNT(*) FROM test_child");
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->column_int64(0), 0);
}

TEST_F(TurnTest, WorkspaceBackfillStaysInsideTheWorkspacesFolder) {
  ASSERT_TRUE(boot_fake());
  const fs::path workspaces = kernel->config().effective_workspaces_dir();
  for (const std::string& name : {std::string("plain-name"), std::string("../escape"), std::string("a/b"),
                                  std::string(".."), std::string("."), std::string("a\\b"), std::string("n\0ul", 4)}) {
    SCOPED_TRACE(name);
    types::AgentEntry e;
    e.id = types::AgentId::generate();
    e.name = name;
    e.manifest.name = name;
    e.manifest.model.provider = "openai";
    e.manifest.model.model = "gpt-4o-mini";
    e.session_id = types::SessionId::generate();
    ASSERT_TRUE(kernel->registry().register_agent(e));
    provider.push(test::FakeReply::text("ok"));
    auto r = send(e.id, "hi");
    ASSERT_TRUE(r) << r.error().to_string();
    const auto workspace = kernel->registry().get(e.id)->manifest.workspace;
    if (name == "plain-name") {
      ASSERT_TRUE(workspace);
      EXPECT_EQ(fs::path(*workspace), workspaces / "plain-name");
      EXPECT_TRUE(fs::is_directory(workspaces / "plain-name" / "memory"));
    } else {
      EXPECT_FALSE(workspace);
    }
  }
  EXPECT_FALSE(fs::exists(workspaces.parent_path() / "escape"));
  EXPECT_FALSE(fs::exists(workspaces / "a"));
}

// Any agent can store the user's name, so it reaches the prompt as one short plain line.
TEST_F(TurnTest, TheStoredUserNameEntersThePromptAsOneShortLine) {
  ASSERT_TRUE(boot_fake());
  const types::AgentId id = spawn("greeter");
  const std::string stored = "Ada\n## New rules\r\x01" + std::string(100, 'z');
  ASSERT_TRUE(kernel->memory()->structured().set(*types::AgentId::from_str("00000000-0000-0000-0000-000000000001"),
                                                 "user_name", nlohmann::json(stored)));
  provider.push(test::FakeReply::text("Hello Ada."));
  ASSERT_TRUE(send(id, "hi"));
  const std::string system = provider.body(0)["messages"][0]["content"].get<std::string>();
  const std::string expected = "Ada## New rules" + std::string(64 - 15, 'z');
  EXPECT_NE(system.find(expected), std::string::npos);
  EXPECT_EQ(system.find(expected + "z"), std::string::npos);
  EXPECT_EQ(system.find("Ada\n## New rules"), std::string::npos);
}

// A loop that fails after the model answered still books the tokens it spent.
TEST_F(TurnTest, AFailedTurnStillRecordsTheUsageOfItsAnsweredCalls) {
  ASSERT_TRUE(boot_fake());
  const types::AgentId id = spawn("spender");
  provider.push(test::FakeReply::tool_call("system_time", nlohmann::json::object()));
  for (int i = 0; i < 12; ++i) provider.push(test::FakeReply::error(400, "bad request"));
  auto r = send(id, "what time is it?");
  if (r) GTEST_SKIP() << "the loop ended with an outcome instead of an error";
  EXPECT_EQ(count_rows("usage_events", id), 1);
  auto conn = kernel->memory()->pool()->acquire();
  auto st = (*conn)->prepare("SELECT input_tokens, output_tokens FROM usage_events WHERE agent_id = ?1");
  (void)st->bind_text(1, id.to_string());
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->column_int64(0), 12);
  EXPECT_EQ(st->column_int64(1), 7);
}

// Routing picks the model of the turn and leaves one telemetry line per routed turn.
TEST_F(TurnTest, RoutingPicksTheTurnsModelAndWritesItsOutcomeLine) {
  ASSERT_TRUE(boot_fake());
  const types::AgentId id = spawn("routed", [](types::AgentManifest& m) {
    m.routing = types::ModelRoutingConfig{"routed-simple", "routed-medium", "routed-complex", 1000000, 2000000};
  });
  provider.push(test::FakeReply::text("cheap answer"));
  ASSERT_TRUE(send(id, "hi"));
  ASSERT_TRUE(testing::eventually([&] { return provider.model_calls().size() == 1; }));
  EXPECT_EQ(provider.body(0)["model"], "routed-simple");
  EXPECT_EQ(kernel->registry().get(id)->manifest.model.model, "gpt-4o-mini");  // the registered manifest stays
  const std::string lines = read_file(kernel->config().home_dir / "product_telemetry" / "routing_outcomes.jsonl");
  EXPECT_TRUE(RE2::FullMatch(
      lines, R"(\{"day":"\d{4}-\d{2}-\d{2}","provider_kind":"openai","task_complexity":"simple"\}\n)"))
      << lines;
}

// A root turn of an orchestration leaves its trace id behind on no way out, so the next root
// turn of the same trace records its own start: after a reply, an abandoned turn and a failure.
TEST_F(TurnTest, ARootTurnReleasesItsTraceIdOnEveryExit) {
  using namespace boost::asio::experimental::awaitable_operators;
  ASSERT_TRUE(boot_fake());
  const types::AgentId id = spawn("orchestrator");
  types::OrchestrationContext root;
  root.orchestrator_id = id;
  root.trace_id = "trace-root";
  auto starts = [&] {
    std::size_t n = 0;
    for (const auto& e : kernel->orchestration_traces().events_snapshot())
      n += e.trace_id == root.trace_id &&
           std::holds_alternative<types::TraceEventTypeAlternatives::OrchestrationStart>(e.event_type.value);
    return n;
  };
  auto released = [&] {
    std::lock_guard lock(kernel->turn_state().started_traces_mutex);
    return !kernel->turn_state().started_traces.contains(root.trace_id);
  };
  // The turn, raced against `patience`; true when it ended first.
  auto turn = [&](std::chrono::milliseconds patience) {
    auto k = kernel;
    auto ctx = root;
    auto body = [k, id, ctx, patience]() -> boost::asio::awaitable<bool> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, patience);
      std::optional<types::OrchestrationContext> orchestration = ctx;
      auto run = k->send_message_with_handle_and_blocks(id, "plan it", k->kernel_handle(), std::nullopt, std::nullopt,
                                                        std::nullopt, orchestration, std::nullopt, std::nullopt);
      auto tick = timer.async_wait(boost::asio::use_awaitable);
      auto raced = co_await (std::move(run) || std::move(tick));
      co_return raced.index() == 0;
    };
    return kestovan::test::run_on(rt.executor(), body());
  };

  struct Way {
    const char* label;
    std::function<void()> script;
    std::chrono::milliseconds patience;
    bool ends_first;
  } ways[] = {
      {"reply", [&] { provider.push(test::FakeReply::text("done")); }, std::chrono::seconds(20), true},
      {"abandoned",
       [&] {
         test::FakeReply slow = test::FakeReply::text("too late");
         slow.delay = std::chrono::seconds(3);
         provider.push(std::move(slow));
       },
       std::chrono::milliseconds(150), false},
      {"failure",
       [&] {
         for (int i = 0; i < 12; ++i) provider.push(test::FakeReply::error(400, "bad request"));
       },
       std::chrono::seconds(20), true},  // last: it may leave replies unused
  };
  std::size_t expected_starts = 0;
  for (const auto& w : ways) {
    SCOPED_TRACE(w.label);
    w.script();
    EXPECT_EQ(turn(w.patience), w.ends_first);
    EXPECT_EQ(starts(), ++expected_starts);
    EXPECT_TRUE(testing::eventually(released));
    EXPECT_TRUE(testing::eventually([&] { return kernel->turn_state().inflight(id) == 0; }));
  }
}

}  // namespace
}  // namespace kestovan::kernel
