// Whole turns of the non-streaming agent loop on a real session database in a temp home, with
// a scripted driver (and once a real driver against the fake provider) and a scripted tool
// runner standing in for the tool dispatcher.

#include "kestovan/runtime/agent_loop/agent_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>

#include "agent_loop/fakes.hpp"
#include "agent_loop/turn_fixture.hpp"
#include "kestovan/runtime/drivers/create_driver.hpp"
#include "support/async.hpp"
#include "support/fake_provider.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::runtime::agent_loop {
namespace {

using namespace turn_fixture;
using nlohmann::json;
using types::ContentBlock;
using types::Message;
using types::StopReason;
using CB = types::ContentBlockAlternatives;

TEST_F(AgentLoopTest, ToolTurnOnRealSessionFileKeepsExactlyTheConversation) {
  driver->script = {tool_reply({{"c1", "file_read", json{{"path", "a.txt"}}}}), text_reply("All done.")};
  auto in = inputs("read a.txt");
  in.user_content_blocks = std::vector<ContentBlock>{ContentBlock(CB::Text{"read a.txt", std::nullopt}),
                                                     ContentBlock(CB::Image{"image/png", "aGVsbG8="})};
  auto r = run(std::move(in));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->response, "All done.");
  EXPECT_EQ(r->outcome, AgentLoopOutcome::Completed);
  EXPECT_EQ(r->iterations, 2u);
  EXPECT_EQ(r->total_usage.input_tokens, 30u);
  EXPECT_FALSE(r->cost_usd);
  EXPECT_FALSE(r->actual_provider);
  EXPECT_TRUE(r->latency_ms);

  // The model saw the image on this turn; the stored session does not keep it.
  ASSERT_EQ(driver->requests.size(), 2u);
  const auto* first_blocks = driver->requests[0].messages.back().content.blocks();
  ASSERT_TRUE(first_blocks);
  EXPECT_EQ(first_blocks->size(), 2u);

  auto msgs = reloaded();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].role, types::Role::User);
  ASSERT_TRUE(msgs[0].content.blocks());
  ASSERT_EQ(msgs[0].content.blocks()->size(), 1u);
  EXPECT_EQ(text_of(msgs[0]), "read a.txt");
  EXPECT_EQ(msgs[1].role, types::Role::Assistant);
  const auto* r1 = result_block(msgs[2], 0);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->tool_use_id, "c1");
  EXPECT_EQ(r1->content, "result of c1");
  EXPECT_EQ(text_of(msgs[3]), "All done.");

  // The per-call context carries the turn's values.
  ASSERT_EQ(tools.contexts.size(), 1u);
  EXPECT_EQ(tools.contexts[0].session_id, session.id);
  EXPECT_EQ(tools.contexts[0].max_agent_call_depth, limits.max_agent_call_depth);
  EXPECT_EQ(tools.contexts[0].one_time_grants, session.one_time_tool_grants);

  // Phases: thinking, tool use, thinking, done.
  ASSERT_EQ(phases.size(), 4u);
  EXPECT_EQ(phases[1], (LoopPhase{LoopPhase::Kind::ToolUse, "file_read"}));
  EXPECT_EQ(phases[3].kind, LoopPhase::Kind::Done);
  auto ends = loop_end_hooks();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0], (json{{"iterations", 2}, {"response_length", 9}}));
}

TEST_F(AgentLoopTest, RealDriverAgainstFakeProvider) {
  test::FakeProvider fake;
  fake.push(test::FakeReply::tool_call("file_read", json{{"path", "b.txt"}}, "call_9"));
  fake.push(test::FakeReply::text("Read it."));
  drivers::DriverConfig c;
  c.provider = "openai";
  c.api_key = "sk-test";
  c.base_url = fake.openai_base_url();
  auto in = inputs("read b.txt");
  in.driver = *drivers::create_driver(c);
  auto r = run(std::move(in));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->response, "Read it.");
  auto msgs = reloaded();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(text_of(msgs[0]), "read b.txt");
  EXPECT_EQ(result_block(msgs[2], 0)->content, "result of call_9");
  EXPECT_EQ(text_of(msgs[3]), "Read it.");
  // The second call carries the tool result back to the vendor.
  EXPECT_NE(fake.body(1).dump().find("result of call_9"), std::string::npos);
}

TEST_F(AgentLoopTest, NudgesAndRetriesStayOutOfTheSession) {
  // Empty reply reporting tokens in iteration 0: retried in the working list only.
  driver->script = {text_reply("", 10, 0), text_reply("Here.")};
  auto r = run(inputs());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->response, "Here.");
  auto msgs = reloaded();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(text_of(msgs[1]), "Here.");
  const auto& second = driver->requests[1].messages;
  EXPECT_EQ(text_of(second[second.size() - 2]), "[no response]");
  EXPECT_EQ(text_of(second.back()), "Please provide your response.");
}

// Each exit, once with a good save and once with a refused one.
struct ExitCase {
  std::string name;
  std::vector<llm::LlmResult> script;
  std::uint32_t max_iterations;
  AgentLoopOutcome outcome;
  std::string response_prefix;
  std::optional<json> hook_data;
  bool save_failure_fails_turn;
  std::string save_failure_log;  // logged instead, when the turn survives it
};

TEST_F(AgentLoopTest, ExitsTable) {
  const auto tool = tool_reply({{"c1", "file_write", json::object()}});
  const std::vector<ExitCase> cases = {
      {"completed",
       {text_reply("fine")},
       10,
       AgentLoopOutcome::Completed,
       "fine",
       json{{"iterations", 1}, {"response_length", 4}},
       true,
       ""},
      {"silent", {text_reply("NO_REPLY")}, 10, AgentLoopOutcome::Silent, "", std::nullopt, true, ""},
      {"max_iterations",
       {tool},
       2,
       AgentLoopOutcome::MaxIterations,
       "I reached my step limit (2 steps)",
       json{{"iterations", 2}, {"reason", "max_iterations_exceeded"}},
       false,
       "warning Failed to save session on max iterations: Memory error"},
      {"max_continuations",
       {max_tokens_reply("part")},
       10,
       AgentLoopOutcome::MaxContinuations,
       "part",
       json{{"iterations", 3}, {"reason", "max_continuations"}},
       false,
       "warning Failed to save session on max continuations: Memory error"},
      {"silent_failure_bailout",
       {text_reply("", 0, 0)},
       10,
       AgentLoopOutcome::ProviderFailure,
       "[The inference backend returned empty responses repeatedly.",
       std::nullopt,
       false,
       "warning Failed to save session after silent-failure bailout: Memory error"},
      {"empty_reply",
       {text_reply("", 4, 0), text_reply("", 4, 0)},
       10,
       AgentLoopOutcome::ProviderFailure,
       "[The model returned an empty response.",
       json{{"iterations", 2}, {"response_length", 167}},
       true,
       ""},
  };
  for (const bool failing_save : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (failing_save ? " (failing save)" : ""));
      hook->seen.clear();
      SetUp();
      if (failing_save) break_session_saves();
      driver->script = std::deque<llm::LlmResult>(c.script.begin(), c.script.end());
      limits.max_iterations = c.max_iterations;
      test::LogCapture logs("runtime");
      auto r = run(inputs());
      if (failing_save && c.save_failure_fails_turn) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), types::DuskwellError::Kind::Memory);
        // One memory error with the store's text, not a doubled prefix.
        EXPECT_EQ(r.error().to_string().find("Memory error: Memory error"), std::string::npos) << r.error();
        continue;
      }
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->outcome, c.outcome);
      EXPECT_TRUE(r->response.starts_with(c.response_prefix)) << r->response;
      EXPECT_EQ(r->silent, c.outcome == AgentLoopOutcome::Silent);
      auto ends = loop_end_hooks();
      if (c.hook_data) {
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0], *c.hook_data);
      } else {
        EXPECT_TRUE(ends.empty());
      }
      if (failing_save) {
        EXPECT_TRUE(logs.has(c.save_failure_log)) << logs.text();
        // The save after a tool round is not waited for at once, but its failure still shows.
        if (c.name == "max_iterations") {
          EXPECT_TRUE(logs.has("warning Failed to interim-save session: Memory error")) << logs.text();
        }
      } else {
        auto msgs = reloaded();
        ASSERT_FALSE(msgs.empty());
        const std::string last = text_of(msgs.back());
        if (c.outcome == AgentLoopOutcome::Silent) {
          EXPECT_EQ(last, "[no reply needed]");
        } else {
          EXPECT_EQ(last, r->response);
        }
      }
    }
  }
}

TEST_F(AgentLoopTest, FailedModelCallKeepsTheUserMessage) {
  driver->script = {std::unexpected(llm::LlmError::api(400, "bad request"))};
  auto r = run(inputs("keep me"));
  ASSERT_FALSE(r);
  auto msgs = reloaded();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(text_of(msgs[0]), "keep me");
}

// The save after a tool round runs beside the next model call: once that call has answered, the
// round is on disk, and later saves are never overtaken by it.
TEST_F(AgentLoopTest, ToolRoundIsStoredOnceTheNextModelCallHasAnswered) {
  driver->script = {tool_reply({{"c1", "file_write", json::object()}}),
                    tool_reply({{"c2", "file_write", json::object()}}), text_reply("Both written.")};
  std::vector<std::size_t> stored_at_tool_use;
  auto in = inputs("write twice");
  in.on_phase = std::make_shared<const std::function<void(const LoopPhase&)>>([&](const LoopPhase& p) {
    if (p.kind == LoopPhase::Kind::ToolUse) stored_at_tool_use.push_back(reloaded().size());
  });
  auto r = run(std::move(in));
  ASSERT_TRUE(r) << r.error();
  // The first round's phase comes before its save; the second comes after the model's answer
  // to the first round, which is stored by then: user, call, result.
  ASSERT_EQ(stored_at_tool_use.size(), 2u);
  EXPECT_EQ(stored_at_tool_use[1], 3u);
  auto msgs = reloaded();
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(text_of(msgs.back()), "Both written.");
}

// A model that asks for one tool, then stops the turn on its next call and waits to be cancelled.
class StoppingDriver : public llm::LlmDriver {
 public:
  boost::asio::cancellation_signal* stop = nullptr;
  int calls = 0;
  boost::asio::awaitable<llm::LlmResult> complete(const llm::CompletionRequest&) override {
    if (++calls == 1) co_return tool_reply({{"c1", "file_write", json::object()}});
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::post(ex, [s = stop] { s->emit(boost::asio::cancellation_type::terminal); });
    boost::asio::steady_timer forever(ex, std::chrono::steady_clock::time_point::max());
    co_await forever.async_wait(boost::asio::use_awaitable);
    co_return text_reply("never");
  }
};

// Runs a turn that `stop` can stop, on a context of its own: whether the loop ended by an error,
// and what `read` gives the moment it has ended.
template <class Read>
std::pair<bool, std::optional<std::invoke_result_t<Read&>>> run_stoppable_turn(AgentLoopInputs in,
                                                                               boost::asio::cancellation_signal& stop,
                                                                               Read read) {
  std::optional<std::invoke_result_t<Read&>> when_ended;
  bool ended_by_error = false;
  boost::asio::io_context ctx;
  auto turn = [&](AgentLoopInputs loop_in) -> boost::asio::awaitable<void> {
    try {
      auto r = co_await run_agent_loop(std::move(loop_in));
      ended_by_error = !r;
    } catch (const boost::system::system_error&) {
      ended_by_error = true;
    }
    when_ended = read();
  };
  boost::asio::co_spawn(ctx, turn(std::move(in)),
                        boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::detached));
  ctx.run();
  return {ended_by_error, std::move(when_ended)};
}

// A turn stopped while the model call after a tool round is out ends only once that round is
// stored, so nothing written after the stop can be overtaken by it.
TEST_F(AgentLoopTest, StoppedTurnEndsAfterTheToolRoundIsStored) {
  auto stopping = std::make_shared<StoppingDriver>();
  boost::asio::cancellation_signal stop;
  stopping->stop = &stop;
  auto in = inputs("write then stop");
  in.driver = stopping;
  const auto [ended_by_error, stored_when_ended] =
      run_stoppable_turn(std::move(in), stop, [&] { return reloaded().size(); });
  EXPECT_EQ(stopping->calls, 2);
  EXPECT_TRUE(ended_by_error);
  ASSERT_TRUE(stored_when_ended);
  EXPECT_EQ(*stored_when_ended, 3u);  // user, call, result
}

// The turn's recall counts its hits in the commit of the turn's next save: after a tool round,
// the save of that round; a refused update is logged while the save and the turn go on.
class RecallCountTest : public AgentLoopTest {
 protected:
  void remember(const std::string& content) {
    auto id = memory->semantic().remember_with_embedding(session.agent_id, content, types::MemorySource::UserProvided,
                                                         "episodic", {}, std::nullopt);
    ASSERT_TRUE(id) << id.error();
  }
  std::int64_t access_count() {
    auto conn = memory->pool()->acquire();
    if (!conn) return -1;
    auto st = (*conn)->cached("SELECT COALESCE(SUM(access_count), 0) FROM memories");
    if (!st || !(*st)->step()) return -1;
    return (*st)->column_int64(0);
  }
};

TEST_F(RecallCountTest, CountsLandWithTheToolRoundsSaveAndARefusedUpdateIsLogged) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "counted");
    SetUp();
    remember("green tea in the morning");
    remember("tea with lemon");
    if (refused) {
      auto conn = memory->pool()->acquire();
      ASSERT_TRUE(conn);
      ASSERT_TRUE((*conn)->exec(
          "CREATE TRIGGER no_touch BEFORE UPDATE ON memories BEGIN SELECT RAISE(ABORT, 'disk says no'); END;"));
    }
    driver->requests.clear();
    driver->script = {tool_reply({{"c1", "file_write", json::object()}}), text_reply("Noted.")};
    std::vector<std::int64_t> counted_at_tool_use;
    auto in = inputs("tea");
    in.on_phase = std::make_shared<const std::function<void(const LoopPhase&)>>([&](const LoopPhase& p) {
      if (p.kind == LoopPhase::Kind::ToolUse) counted_at_tool_use.push_back(access_count());
    });
    test::LogCapture logs("memory");
    auto r = run(std::move(in));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->response, "Noted.");
    // The hits reached the prompt either way.
    ASSERT_FALSE(driver->requests.empty());
    const std::string system = driver->requests[0].system.value_or("");
    EXPECT_NE(system.find("tea with lemon"), std::string::npos) << system;
    EXPECT_NE(system.find("green tea in the morning"), std::string::npos) << system;
    EXPECT_EQ(counted_at_tool_use, std::vector<std::int64_t>{0});
    EXPECT_EQ(access_count(), refused ? 0 : 2);
    EXPECT_EQ(logs.count("warning Failed to count the recalled memories' access: "), refused ? 1u : 0u) << logs.text();
  }
}

// Stops the turn from inside it, once, and then lets the held database lock go.
class StopAndRelease : public context::HookHandler {
 public:
  boost::asio::cancellation_signal* stop = nullptr;
  std::function<void()> release;
  std::expected<void, std::string> on_event(const context::HookContext&) override {
    if (stop) std::exchange(stop, nullptr)->emit(boost::asio::cancellation_type::terminal);
    if (release) std::exchange(release, nullptr)();
    return {};
  }
};

// A turn stopped while its recall's counts are still being written ends only once they are:
// nothing written after the stop can be overtaken by them.
TEST_F(RecallCountTest, StoppedTurnEndsAfterTheRecallIsCounted) {
  remember("tea with lemon");
  // Another writer holds the database, so the counts' commit is still waiting at the stop.
  // Given back at the stop, so reading the counts after it waits for no pooled connection.
  std::optional<base::PooledConnection> holder;
  {
    auto held = memory->pool()->acquire();
    ASSERT_TRUE(held);
    holder.emplace(std::move(*held));
  }
  ASSERT_TRUE((*holder)->exec("BEGIN IMMEDIATE"));
  boost::asio::cancellation_signal stop;
  auto stopper = std::make_shared<StopAndRelease>();
  stopper->stop = &stop;
  stopper->release = [&] {
    EXPECT_TRUE((*holder)->exec("COMMIT"));
    holder.reset();
  };
  registry.add(types::HookEvent::BeforePromptBuild, stopper);

  const auto [ended_by_error, counted_when_ended] =
      run_stoppable_turn(inputs("tea"), stop, [&] { return access_count(); });
  EXPECT_TRUE(ended_by_error);
  ASSERT_TRUE(counted_when_ended);
  EXPECT_EQ(*counted_when_ended, 1);
}

// The tools a classic turn offers: all of them, a sticky workflow's only, and the
// deterministic set for a turn about PLIX work.
TEST_F(AgentLoopTest, OfferedToolsFollowTheStickyCeilingAndTheDeterministicGate) {
  test::EnvGuard patterns{"TESSIK_INFER_D_GATE_PATTERNS", std::nullopt};
  test::EnvGuard sw{"TESSIK_INFER_TOOL_PATCH", std::nullopt};
  struct Case {
    const char* name;
    std::string user;
    std::optional<json> sticky;
    std::vector<std::string> offered;
  };
  const std::vector<Case> cases = {
      {"plain", "hello", std::nullopt, {"file_read", "web_fetch", "file_write", "hang", "denied_tool"}},
      {"sticky", "hello", json{{"enabled", true}, {"tool_names", {"web_fetch", "hang"}}}, {"web_fetch", "hang"}},
      {"plix work", "fix main.PLIX", std::nullopt, {"file_read", "web_fetch", "file_write"}},
      {"both", "fix main.plix", json{{"enabled", true}, {"tool_names", {"web_fetch", "hang"}}}, {"web_fetch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session.sticky_workflow = c.sticky;
    driver->requests.clear();
    driver->script = {text_reply("ok")};
    auto r = run(inputs(c.user));
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(driver->requests.size(), 1u);
    std::vector<std::string> offered;
    for (const auto& t : driver->requests[0].tools) offered.push_back(t.name);
    EXPECT_EQ(offered, c.offered);
  }
}

TEST_F(AgentLoopTest, BtwAndRedirectThroughBoundedChannels) {
  auto [btw_tx, btw_rx] = base::make_channel<std::string>(kBtwChannelCapacity);
  auto [redir_tx, redir_rx] = base::make_channel<std::string>(kRedirectChannelCapacity);
  ASSERT_TRUE(btw_tx.try_send("one"));
  ASSERT_TRUE(btw_tx.try_send("twö"));
  ASSERT_TRUE(redir_tx.try_send("go left"));
  ASSERT_TRUE(redir_tx.try_send("go right"));
  driver->script = {tool_reply({{"c1", "file_write", json::object()}}), text_reply("ok")};
  auto in = inputs();
  in.btw_rx = std::move(btw_rx);
  in.redirect_rx = std::move(redir_rx);
  test::LogCapture logs("runtime");
  auto r = run(std::move(in));
  ASSERT_TRUE(r) << r.error();
  const auto& first = driver->requests[0].messages;
  ASSERT_GE(first.size(), 4u);
  EXPECT_EQ(text_of(first[first.size() - 3]), "[btw] one");
  EXPECT_EQ(text_of(first[first.size() - 2]), "[btw] twö");
  // A user message: the drivers drop system messages when the request has a system prompt.
  EXPECT_EQ(first.back().role, types::Role::User);
  EXPECT_NE(text_of(first.back()).find("New directive from user: go left"), std::string::npos);
  // The second redirect waits for the next iteration and prunes the tool-use reply.
  const auto& second = driver->requests[1].messages;
  EXPECT_NE(text_of(second.back()).find("go right"), std::string::npos);
  EXPECT_TRUE(logs.has("info Injecting /btw context (4 chars)"));
  EXPECT_TRUE(logs.has("info Pruned 1 assistant messages for /redirect"));
  for (const auto& m : reloaded()) {
    EXPECT_EQ(text_of(m).find("[btw]"), std::string::npos);
    EXPECT_NE(m.role, types::Role::System);
  }
}

TEST_F(AgentLoopTest, ReadOnlyBatchRunsTogetherAndResultsKeepCallOrder) {
  tools.barrier = 3;
  set_tool_timeout_scale(0.05);  // run one by one, the reads would end by their limit (3 s)
  driver->script = {tool_reply({{"a", "web_fetch", json{{"n", 1}}},
                                {"b", "web_fetch", json{{"n", 2}}},
                                {"c", "web_fetch", json{{"n", 3}}},
                                {"w", "file_write", json::object()}}),
                    text_reply("done")};
  auto r = run(inputs());
  set_tool_timeout_scale(std::nullopt);
  ASSERT_TRUE(r) << r.error();
  auto msgs = reloaded();
  ASSERT_EQ(msgs.size(), 4u);
  const std::vector<std::string> ids = {"a", "b", "c", "w"};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto* b = result_block(msgs[2], i);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->tool_use_id, ids[i]);
    EXPECT_FALSE(b->is_error) << b->content << " " << ::testing::PrintToString(tools.events);
  }
  // The write ran only after the whole read batch had ended.
  EXPECT_EQ(tools.events.back(), "end w");
  EXPECT_EQ(tools.events[tools.events.size() - 2], "start w");
}

TEST_F(AgentLoopTest, CapabilityDeniedBatchRunsOneByOne) {
  // "document_extract" is offered to no one, so its batch runs its calls one at a time.
  driver->script = {tool_reply({{"a", "file_read", json{{"path", "x"}}}, {"b", "document_extract", json::object()}}),
                    text_reply("done")};
  auto r = run(inputs());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(tools.events, (std::vector<std::string>{"start a", "end a", "start b", "end b"}));
}

// In a one-by-one batch the calls together take longer than one limit; each still runs to its
// end, because its limit counts from its own start, not from the batch's.
TEST_F(AgentLoopTest, OneByOneBatchGivesEachCallItsFullLimit) {
  tools.limit = std::chrono::milliseconds(1000);
  tools.read_delay = std::chrono::milliseconds(600);
  driver->script = {tool_reply({{"a", "file_read", json{{"path", "x"}}},
                                {"b", "file_read", json{{"path", "y"}}},
                                {"c", "document_extract", json::object()}}),
                    text_reply("done")};
  auto r = run(inputs());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(tools.events, (std::vector<std::string>{"start a", "end a", "start b", "end b", "start c", "end c"}));
  const auto msgs = reloaded();
  for (std::size_t i = 0; i < 3; ++i) {
    const auto* result = result_block(msgs[2], i);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->is_error) << result->content;
  }
}

TEST_F(AgentLoopTest, TimedOutCallsGetTheirOwnLimit) {
  set_tool_timeout_scale(0.001);  // 60 s becomes 60 ms
  driver->script = {tool_reply({{"h", "hang", json::object()}, {"w", "file_write", json::object()}}),
                    text_reply("done")};
  test::LogCapture logs("runtime");
  auto r = run(inputs());
  set_tool_timeout_scale(std::nullopt);
  ASSERT_TRUE(r) << r.error();
  auto msgs = reloaded();
  const auto* h = result_block(msgs[2], 0);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->is_error);
  EXPECT_EQ(h->content, "Tool 'hang' timed out after 0s.");
  EXPECT_FALSE(result_block(msgs[2], 1)->is_error);
  EXPECT_TRUE(logs.has("warning Tool execution timed out after 0s tool=hang"));
}

TEST_F(AgentLoopTest, ChecksRunInOrderAndRefusalsAreResults) {
  hook->veto = "not today";
  driver->script = {tool_reply({{"p", "file_read", json::object()}, {"q", "file_write", json::object()}}),
                    text_reply("done")};
  auto r = run(inputs());
  ASSERT_TRUE(r) << r.error();
  auto msgs = reloaded();
  // The hook refuses before the parameter check runs; nothing executes.
  EXPECT_EQ(result_block(msgs[2], 0)->content, "Hook blocked tool 'file_read': not today");
  EXPECT_EQ(result_block(msgs[2], 1)->content, "Hook blocked tool 'file_write': not today");
  EXPECT_TRUE(tools.events.empty());

  hook->veto.reset();
  driver->script = {tool_reply({{"p", "file_read", json::object()}}), text_reply("done")};
  auto r2 = run(inputs());
  ASSERT_TRUE(r2);
  auto m2 = reloaded();
  EXPECT_TRUE(result_block(m2[m2.size() - 2], 0)->is_error);
  EXPECT_NE(result_block(m2[m2.size() - 2], 0)->content.find("path"), std::string::npos);
}

TEST_F(AgentLoopTest, ApprovalDenialNoteGivesNoAdviceToSwitchApprovalsOff) {
  driver->script = {tool_reply({{"d", "denied_tool", json::object()}}), text_reply("done")};
  auto r = run(inputs());
  ASSERT_TRUE(r);
  const auto msgs = reloaded();
  ASSERT_EQ(msgs.size(), 4u);
  const auto* blocks = msgs[2].content.blocks();
  ASSERT_TRUE(blocks && blocks->size() >= 2);
  const auto* text_block = std::get_if<CB::Text>(&(*blocks)[1].value);
  ASSERT_TRUE(text_block);
  const std::string* note = &text_block->text;
  EXPECT_NE(note->find("1 tool call(s) were denied by approval policy"), std::string::npos);
  EXPECT_EQ(note->find("auto_approve"), std::string::npos);
  EXPECT_EQ(note->find("--yolo"), std::string::npos);
}

TEST_F(AgentLoopTest, AllBlockedRoundsEndTheTurn) {
  // The same call again and again: the guard blocks it from the fifth on.
  driver->script = {tool_reply({{"c", "file_write", json{{"x", 1}}}})};
  limits.max_iterations = 30;
  auto r = run(inputs());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->outcome, AgentLoopOutcome::BlockedByLoopGuard);
  EXPECT_EQ(phases.back().kind, LoopPhase::Kind::Done);
  EXPECT_EQ(text_of(reloaded().back()), r->response);
  EXPECT_TRUE(loop_end_hooks().empty());
}

TEST_F(AgentLoopTest, CircuitBreakFailsTheTurnAfterSaving) {
  // Distinct calls so only the breaker (30 checked calls) stops them.
  std::vector<types::ToolCall> many;
  for (int i = 0; i < 31; ++i) many.push_back({"c" + std::to_string(i), "file_write", json{{"i", i}}});
  driver->script = {tool_reply(many)};
  auto r = run(inputs());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), types::DuskwellError::Kind::Internal);
  EXPECT_TRUE(tools.events.empty());
  auto msgs = reloaded();
  ASSERT_EQ(msgs.size(), 2u);  // user message and the tool-use reply; no results
  auto ends = loop_end_hooks();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["reason"], "circuit_break");
}

TEST_F(AgentLoopTest, PlannerEligibilityIsLoggedOnceAndTheConversationGateAddsItsNote) {
  test::EnvGuard url{"TESSIK_NATIVE_INFER_URL", std::nullopt};
  test::EnvGuard mode{"TESSIK_PLANNER_MODE", std::nullopt};
  manifest.model.provider = "plixlang";
  manifest.model.model = "plixlang";
  auto kernel = std::make_shared<fakes::FakeKernel>();
  kernel->provider_urls["plixlang"] = "http://svc:8787/v1/";
  fakes::FakeGates gates;
  gates.conversation_only = true;
  gates.host_gate = true;
  driver->script = {text_reply("Hi there.")};
  auto in = inputs("hi!");
  in.kernel = kernel;
  in.conversation_gates = &gates;
  test::LogCapture logs("kestovan::planner_eligibility");
  auto r = run(std::move(in));
  ASSERT_TRUE(r) << r.error();

  ASSERT_EQ(driver->requests.size(), 1u);
  const std::string system = driver->requests[0].system.value_or("");
  EXPECT_TRUE(system.ends_with("or other concrete work.")) << system;
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      "info planner eligibility resolved (eligible=true \u21d2 /tessik/v1/infer + AgentSnapshot + PlanExecutor; "
      "eligible=false \u21d2 legacy /v1/chat/completions tool loop) agent=" +
          session.agent_id.to_string() +
          " model=plixlang provider=plixlang provider_url=http://svc:8787/v1/ provider_is_inference_server=true "
          "plixlang_stack=true planner_mode_on=true native_infer_url_present=true native_infer_url=http://svc:8787 "
          "native_infer_url_source=autowired from provider URL graph_memory_present=false "
          "conversation_only_excludes_planner=true host_conversation_tool_gate=true eligible=false");
}

TEST_F(AgentLoopTest, PlixPreludeRunsWhenApprovedAndOneTimeGrantsAreClearedEitherWay) {
  test::EnvGuard kill{"KESTOVAN_DISABLE_PLIX_RUNTIME_ENGINE", std::nullopt};
  manifest.plix_runtime_engine = true;
  fakes::FakeEngine engine;
  engine.bridge->answer = TurnOutcome{PlixBridgeTelemetry{.steps_executed = 3}};
  fakes::FakeGates gates;
  fakes::FakeRecorder recorder;
  const PlixPreludeServices services{engine, gates, recorder};
  fakes::FakeGraphOpener opener;
  opener.writer = std::make_shared<fakes::FakeGraphWriter>();
  auto kernel = std::make_shared<fakes::FakeKernel>();
  kernel->approval_required = true;
  for (const bool approved : {false, true}) {
    SCOPED_TRACE(approved);
    kernel->approval_answer = approved;
    session.one_time_tool_grants->grants.push_back({"shell_exec", "c9", base::Timestamp::now(), false, false});
    driver->script = {text_reply("done")};
    auto in = inputs("summarise my notes");
    in.kernel = kernel;
    in.plix_prelude = &services;
    in.graph_memory = &opener;
    auto r = run(std::move(in));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->response, "done");  // the ordinary loop answers in both cases
    ASSERT_EQ(r->plix_runtime_telemetry.has_value(), approved);
    if (approved) {
      // The reply's summary is the live client's: flat keys, the status as its debug text.
      EXPECT_EQ(r->plix_runtime_telemetry->record["steps_executed"], 3);
      EXPECT_EQ(r->plix_runtime_telemetry->record["turn_status"], "Ok");
      EXPECT_EQ(r->plix_runtime_telemetry->record["memory_context_recent_episodes"], 0);
    }
    EXPECT_TRUE(session.one_time_tool_grants->grants.empty());
  }
  EXPECT_EQ(engine.bridge->traces.size(), 1u);
  EXPECT_EQ(kernel->approvals().size(), 2u);
}

TEST(AgentLoopHelpers, FailureMessagesAreSanitised) {
  const std::string text =
      "Authorization: Bearer abcdefghijklmnop and {\"api_key\": \"sk-live-123456789\", \"path\": \"a\"}";
  const std::string clean = sanitize_failure_message(text);
  EXPECT_EQ(clean.find("abcdefghijklmnop"), std::string::npos) << clean;
  EXPECT_EQ(clean.find("sk-live-123456789"), std::string::npos) << clean;
  EXPECT_NE(clean.find("\"path\": \"a\""), std::string::npos) << clean;
  EXPECT_EQ(sanitize_failure_message(std::string(9000, 'x')).size(), 8000u);
  EXPECT_EQ(phase_tool_name("to\x01ol\n"), "tool");
  EXPECT_EQ(base::utf8::char_count(phase_tool_name(std::string(70, 'a'))), 64u);
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(base::utf8::char_count(phase_tool_name(wide)), 64u);
}

}  // namespace
}  // namespace kestovan::runtime::agent_loop
