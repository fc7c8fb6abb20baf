#include "kernel/streaming_module_turn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "kestovan/base/sqlite_pool.hpp"
#include "kestovan/kernel/conversation_telemetry_runtime.hpp"
#include "kestovan/kernel/streaming_turn.hpp"
#include "kestovan/kernel/supervisor.hpp"
#include "kestovan/memory/conversation_telemetry.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "turn_fixture.hpp"

namespace kestovan::kernel {
namespace {

namespace fs = std::filesystem;
namespace llm = runtime::llm;

// What a caller of the streaming entry sees: its refusal, or the streamed text and the result.
struct EntryTurn {
  std::optional<std::string> refused;
  std::string text;
  std::optional<TurnResult> result;
};

boost::asio::awaitable<EntryTurn> through_entry(std::shared_ptr<DuskwellKernel> k, types::AgentId id,
                                                std::string message) {
  std::shared_ptr<runtime::KernelHandle> handle = k->kernel_handle();
  auto started = co_await k->send_message_streaming(id, std::move(message), std::move(handle), std::nullopt,
                                                    std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EntryTurn out;
  if (!started) {
    out.refused = started.error().to_string();
    co_return out;
  }
  while (auto ev = co_await started->events.receive())
    if (auto* delta = std::get_if<llm::TextDelta>(&*ev)) out.text += delta->text;
  out.result = co_await started->join.wait();
  co_return out;
}

class StreamingModuleTurn : public testing::TurnTest {
 protected:
  void SetUp() override {
    if (!testing::have_python3()) GTEST_SKIP() << "python3 is not installed";
    set_env("PATH", "/usr/bin:/bin");
    boot_fake([](types::KernelConfig& c) { c.conversation_telemetry.enabled = true; });
    ASSERT_TRUE(kernel);
  }
  types::AgentId python_agent(const std::string& name, const std::string& body) {
    const auto script = kernel->config().home_dir / "bots" / (name + ".py");
    fs::create_directories(script.parent_path());
    std::ofstream(script) << "import sys, json, time\nreq = json.loads(sys.stdin.readline())\n" << body;
    return spawn(name, [&](types::AgentManifest& m) { m.module = "python:bots/" + name + ".py"; });
  }
  // The agent's turn, taken as the streaming entry takes it before it starts the task.
  HeldAgentTurn hold(const types::AgentId& id) {
    auto take = [](TurnState& ts, types::AgentId agent) -> boost::asio::awaitable<std::optional<HeldAgentTurn>> {
      HeldAgentTurn held = co_await hold_agent_turn(ts, agent);
      co_return std::optional<HeldAgentTurn>(std::move(held));
    };
    return std::move(
        *kestovan::test::run_on(rt.executor(), take(kernel->turn_state(), id)));
  }
  struct Run {
    std::vector<llm::StreamEvent> events;
    TurnResult result;
    std::shared_ptr<memory::ConversationTelemetryTurn> telemetry;
  };
  // Starts the task as the streaming entry does, then reads the stream to its end.
  Run start(const types::AgentId& id, bool is_wasm = false, bool drop_receiver = false) {
    auto entry = *kernel->registry().get(id);
    auto telemetry = kernel->begin_conversation_telemetry_turn(id, entry.session_id, entry.name, "hello", std::nullopt);
    auto [tx, rx] = llm::make_stream_channel(64);
    StreamingModuleTurnInputs in{entry,     std::nullopt, "hello", kernel,  std::move(tx),
                                 telemetry, id,           id,      is_wasm, hold(id)};
    std::optional<llm::StreamReceiver> receiver(std::move(rx));
    if (drop_receiver) receiver.reset();
    auto fut = kestovan::test::spawn_future(rt.executor(), run_streaming_module_turn(std::move(in)));
    Run out{{}, std::unexpected(KernelError::boot_failed("unset")), telemetry};
    if (receiver) {
      for (;;) {
        auto ev = test::run(receiver->receive());
        if (!ev) break;
        out.events.push_back(std::move(*ev));
      }
    }
    out.result = fut.get();
    return out;
  }
  std::string telemetry_status(const std::shared_ptr<memory::ConversationTelemetryTurn>& turn) {
    auto path = conversation_telemetry_db_path(kernel->config().conversation_telemetry, kernel->config().data_dir);
    auto conn = base::SqliteConnection::open(path.string()).value();
    auto st = conn->prepare("SELECT status FROM conversation_runs WHERE run_id = ?1").value();
    (void)st.bind_text(1, turn->run_id().to_string());
    if (!st.step().value_or(false)) return "";
    return std::string(st.column_text_view(0));
  }
};

TEST_F(StreamingModuleTurn, AReplyIsOneTextEventAndOneCompletionThenTheBookkeeping) {
  auto id = python_agent("hi", "print(json.dumps({'type': 'response', 'text': 'hello'}))\n");
  auto run = start(id);
  ASSERT_TRUE(run.result) << run.result.error().to_string();
  EXPECT_EQ(run.result->outcome, runtime::agent_loop::AgentLoopOutcome::Completed);
  EXPECT_EQ(run.result->iterations, 1u);
  ASSERT_EQ(run.events.size(), 2u);
  EXPECT_EQ(std::get<llm::TextDelta>(run.events[0]).text, "hello");
  const auto& done = std::get<llm::ContentComplete>(run.events[1]);
  EXPECT_EQ(done.stop_reason, types::StopReason::EndTurn);
  EXPECT_EQ(done.usage, types::TokenUsage{});
  EXPECT_EQ(audit().back().detail, "tokens_in=0, tokens_out=0");
  EXPECT_EQ(audit().back().outcome, "ok");
  EXPECT_EQ(kernel->registry().get(id)->turn_stats.turns_ok, 1u);
  EXPECT_EQ(telemetry_status(run.telemetry), "ok");
  EXPECT_FALSE(kernel->turn_state().agent_turn_inflight.get(id));

  // A caller that went away at once: the turn is still booked.
  auto gone = start(id, false, true);
  ASSERT_TRUE(gone.result);
  EXPECT_EQ(kernel->registry().get(id)->turn_stats.turns_ok, 2u);
}

TEST_F(StreamingModuleTurn, FailuresEndTheStreamEmptyAndAreBookedAsFailedTurns) {
  test::LogCapture logs("kernel");
  auto wasm = spawn("wasm-bot", [](types::AgentManifest& m) { m.module = "wasm:bot.wasm"; });
  const auto panics = kernel->supervisor().panic_count();
  auto run = start(wasm, true);
  ASSERT_FALSE(run.result);
  EXPECT_TRUE(run.events.empty());
  const std::string wasm_error =
      "Internal error: WASM agent execution is not compiled into this build; rebuild kestovan-kernel with --features "
      "wasm-sandbox";
  EXPECT_EQ(run.result.error().to_string(), wasm_error);
  EXPECT_EQ(kernel->registry().get(wasm)->turn_stats.turns_err, 1u);
  EXPECT_EQ(kernel->supervisor().panic_count(), panics + 1);
  EXPECT_EQ(audit().back().detail, "agent loop failed");
  EXPECT_EQ(audit().back().outcome, "error: " + wasm_error);
  EXPECT_EQ(telemetry_status(run.telemetry), "error");
  EXPECT_TRUE(logs.has("warning Non-LLM agent failed agent_id=" + wasm.to_string() + " error=" + wasm_error));

  auto failing = python_agent("boom", "sys.stderr.write('boom')\nsys.exit(3)\n");
  auto failed = start(failing);
  ASSERT_FALSE(failed.result);
  EXPECT_TRUE(failed.events.empty());
  EXPECT_EQ(failed.result.error().to_string(),
            "Internal error: Python execution failed: Script error: Script exited with code Some(3). Stderr: boom");
  EXPECT_FALSE(kernel->turn_state().conversation_telemetry_turns.get(failing));
}

TEST_F(StreamingModuleTurn, AStreamingTurnAndAPlainOneOfTheSameAgentDoNotOverlap) {
  const auto trace = home.home() / "trace.txt";
  auto id = python_agent("slow", "open('" + trace.string() + "', 'a').write('start\\n')\ntime.sleep(0.2)\n" + "open('" +
                                     trace.string() + "', 'a').write('end\\n')\nprint('ok')\n");
  auto entry = *kernel->registry().get(id);
  auto [tx, rx] = llm::make_stream_channel(64);
  StreamingModuleTurnInputs in{entry, std::nullopt, "s", kernel, std::move(tx), nullptr, id, id, false, hold(id)};
  auto streaming =
      kestovan::test::spawn_future(rt.executor(), run_streaming_module_turn(std::move(in)));
  auto plain = send(id, "p");
  ASSERT_TRUE(plain);
  ASSERT_TRUE(streaming.get());
  std::ifstream read(trace);
  std::stringstream all;
  all << read.rdbuf();
  EXPECT_EQ(all.str(), "start\nend\nstart\nend\n");
}

TEST_F(StreamingModuleTurn, TurnsOfOneScriptAgentOnBothRoadsRunOneAfterTheOtherUnderTheEntrysLock) {
  const auto trace = home.home() / "trace.txt";
  const std::string append = "open('" + trace.string() + "', 'a').write";
  auto id = python_agent("serial", append + "(req['message'] + ' start\\n')\ntime.sleep(0.2)\n" + append +
                                       "(req['message'] + ' end\\n')\nprint('reply to ' + req['message'])\n");
  testing::PeakInflight inflight(*kernel, id);
  auto first = kestovan::test::spawn_future(rt.executor(), through_entry(kernel, id, "a"));
  ASSERT_TRUE(testing::eventually([&] { return kernel->turn_state().inflight(id) == 1; }));
  auto second = kestovan::test::spawn_future(rt.executor(), through_entry(kernel, id, "b"));
  auto plain = send(id, "c");
  EntryTurn a = first.get();
  EntryTurn b = second.get();
  const std::uint32_t max_inflight = inflight.stop();

  ASSERT_FALSE(a.refused || b.refused);
  EXPECT_EQ(a.text, "reply to a");
  EXPECT_EQ(b.text, "reply to b");
  ASSERT_TRUE(a.result && *a.result && b.result && *b.result);
  EXPECT_EQ((*b.result)->response, "reply to b");
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(max_inflight, 1u);
  EXPECT_EQ(kernel->turn_state().inflight(id), 0u);
  EXPECT_EQ(kernel->registry().get(id)->turn_stats.turns_ok, 3u);
  // Each turn ran its script to the end before the next began.
  std::ifstream read(trace);
  std::vector<std::string> lines;
  for (std::string line; std::getline(read, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u);
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    ASSERT_EQ(lines[i].size(), 7u) << lines[i];
    EXPECT_EQ(lines[i + 1], lines[i].substr(0, 1) + " end");
  }
  EXPECT_EQ(lines[0], "a start");
}

TEST_F(StreamingModuleTurn, TheEntryRefusesBeforeAnyEventAndLeavesTheLockFree) {
  auto id = spawn("quota", [](types::AgentManifest& m) {
    m.module = "python:bots/quota.py";
    m.resources.max_llm_tokens_per_hour = 10;
  });
  types::TokenUsage spent;
  spent.input_tokens = 15;
  spent.output_tokens = 5;
  kernel->scheduler().record_usage(id, spent);
  auto refused = kestovan::test::run_on(rt.executor(), through_entry(kernel, id, "x"));
  ASSERT_TRUE(refused.refused);
  EXPECT_EQ(*refused.refused, "Resource quota exceeded: Token limit exceeded: 20 / 10");
  EXPECT_FALSE(refused.result);
  EXPECT_EQ(kernel->turn_state().inflight(id), 0u);
  EXPECT_TRUE(audit().empty());

  const auto unknown = types::AgentId::generate();
  auto missing =
      kestovan::test::run_on(rt.executor(), through_entry(kernel, unknown, "x"));
  ASSERT_TRUE(missing.refused);
  EXPECT_EQ(*missing.refused, "Agent not found: " + unknown.to_string());
}

}  // namespace
}  // namespace kestovan::kernel
