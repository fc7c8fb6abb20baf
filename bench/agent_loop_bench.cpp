// One complete agent turn, non-streaming and streamed (user message, one tool call to a trivial tool, final
// answer, session saved to a real SQLite file in a temp home) beside the floor of that turn:
// the same scripted driver calls and the same SQLite work (recall, interim and final saves,
// remember) done directly. BM_LoopOverhead runs both in each iteration and reports the
// difference, the loop's own cost per turn, as its time.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kestovan/base/log.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/agent_loop/agent_loop.hpp"
#include "kestovan/runtime/agent_loop/streaming_loop.hpp"
#include "kestovan/runtime/context/hooks.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kestovan;
using namespace kestovan::runtime;
using CB = types::ContentBlockAlternatives;

llm::CompletionResponse tool_call_reply() {
  llm::CompletionResponse r;
  types::ToolCall call{"call_1", "echo", nlohmann::json{{"text", "ping"}}};
  r.content.emplace_back(CB::ToolUse{call.id, call.name, call.input, std::nullopt});
  r.tool_calls = {call};
  r.stop_reason = types::StopReason::ToolUse;
  r.usage.input_tokens = 20;
  r.usage.output_tokens = 3;
  return r;
}

llm::CompletionResponse final_reply() {
  llm::CompletionResponse r;
  r.content.emplace_back(CB::Text{"The tool said pong.", std::nullopt});
  r.usage.input_tokens = 30;
  r.usage.output_tokens = 5;
  return r;
}

// Answers a tool call, then the final text, for every turn.
class ScriptedDriver : public llm::LlmDriver {
 public:
  boost::asio::awaitable<llm::LlmResult> complete(const llm::CompletionRequest& request) override {
    benchmark::DoNotOptimize(request.messages.data());
    const bool first = (calls_++ % 2) == 0;
    co_return first ? tool_reply_ : final_reply_;
  }

 private:
  std::uint64_t calls_ = 0;
  llm::CompletionResponse tool_reply_ = tool_call_reply();
  llm::CompletionResponse final_reply_ = final_reply();
};

class EchoTool : public agent_loop::ToolExecutor {
 public:
  std::chrono::milliseconds tool_execution_timeout(std::string_view) const override {
    return std::chrono::milliseconds(60000);
  }
  boost::asio::awaitable<types::ToolResult> execute(const types::ToolCall& call,
                                                    const agent_loop::ToolCallContext&) override {
    co_return types::ToolResult{call.id, "pong", false};
  }
};

// A temp home with its own session database, agent and session.
struct Turns {
  test::TempHome home;
  std::shared_ptr<memory::MemorySubstrate> memory;
  memory::Session session;
  types::AgentManifest manifest;
  std::vector<types::ToolDefinition> tools{{"echo", "echoes", nlohmann::json{{"type", "object"}}}};
  std::shared_ptr<ScriptedDriver> driver = std::make_shared<ScriptedDriver>();
  EchoTool tool;
  context::HookRegistry hooks;

  explicit Turns(const char* file) {
    types::MemoryConfig config;
    config.max_connections = 2;
    auto m = memory::MemorySubstrate::open(home.data_home() / file, config, 0.1f);
    if (!m) throw std::runtime_error(m.error().to_string());
    memory = *m;
    auto s = memory->sessions().create_session(types::AgentId::generate());
    if (!s) throw std::runtime_error(s.error().to_string());
    session = std::move(*s);
    manifest.name = "bench";
    manifest.model.provider = "openai";
    manifest.model.model = "scripted";
    manifest.model.system_prompt = "You are a bench agent.";
    manifest.metadata["kernel_expanded_system_prompt_v1"] = true;
  }

  // Every turn starts from an empty conversation so the saves stay the same size. A streamed
  // turn's events are read once it has ended: one turn's events fit the client's channel.
  bool turn(bool streamed = false) {
    session.messages.clear();
    agent_loop::AgentLoopInputs in;
    in.manifest = &manifest;
    in.user_message = "please echo ping";
    in.session = &session;
    in.memory = memory.get();
    in.driver = driver;
    in.available_tools = tools;
    in.tools = &tool;
    in.hooks = &hooks;
    in.runtime_limits.max_iterations = 10;
    if (!streamed) {
      auto r = test::run(agent_loop::run_agent_loop(std::move(in)));
      return r && r->iterations == 2;
    }
    auto [tx, rx] = llm::make_stream_channel(agent_loop::kStreamEventChannelCapacity);
    auto r = test::run(agent_loop::run_agent_loop_streaming(std::move(in), std::move(tx)));
    std::size_t events = 0;
    while (rx.try_receive()) ++events;
    benchmark::DoNotOptimize(events);
    return r && r->iterations == 2;
  }

  // The same driver calls and SQLite work without the loop around them.
  bool direct() {
    session.messages.clear();
    auto r = test::run(direct_work());
    return r;
  }

 private:
  boost::asio::awaitable<bool> direct_work() {
    types::MemoryFilter filter;
    filter.agent_id = session.agent_id;
    std::optional<types::MemoryFilter> f = filter;
    std::string query = "please echo ping";
    auto recalled = co_await memory->recall_with_embedding_async(std::move(query), 5, std::move(f), std::nullopt);
    if (!recalled) co_return false;

    session.messages.push_back(types::Message::user("please echo ping"));
    llm::CompletionRequest request;
    request.model = manifest.model.model;
    request.system = manifest.model.system_prompt;
    request.tools = tools;
    request.messages = session.messages;
    auto first = co_await driver->complete(request);
    if (!first) co_return false;
    session.messages.push_back(types::Message{types::Role::Assistant, first->content, {}, {}, {}});
    const auto& call = first->tool_calls.front();
    agent_loop::ToolCallContext context;
    auto result = co_await tool.execute(call, context);
    std::vector<types::ContentBlock> results{
        types::ContentBlock(CB::ToolResult{result.tool_use_id, call.name, result.content, result.is_error})};
    session.messages.push_back(types::Message{types::Role::User, std::move(results), {}, {}, {}});
    auto interim = co_await memory->save_session_async(session);
    if (!interim) co_return false;

    request.messages = session.messages;
    auto second = co_await driver->complete(request);
    if (!second) co_return false;
    std::string response = second->text();
    session.messages.push_back(types::Message::assistant(response));
    auto saved = co_await memory->save_session_async(session);
    if (!saved) co_return false;
    std::string entry = "User asked: please echo ping\nI responded: " + response;
    auto remembered = co_await memory->remember_with_embedding_async(
        session.agent_id, std::move(entry), types::MemorySource::Conversation, "episodic", {}, std::nullopt);
    co_return remembered.has_value();
  }
};

// Fixed iteration counts keep the memory tables the same size across the benchmarks.
constexpr int kTurns = 300;

void BM_AgentTurn(benchmark::State& state) {
  Turns t("turn.db");
  for (auto _ : state)
    if (!t.turn()) state.SkipWithError("turn failed");
}
BENCHMARK(BM_AgentTurn)->Iterations(kTurns)->Unit(benchmark::kMicrosecond);

void BM_StreamingAgentTurn(benchmark::State& state) {
  Turns t("streaming-turn.db");
  for (auto _ : state)
    if (!t.turn(true)) state.SkipWithError("streamed turn failed");
}
BENCHMARK(BM_StreamingAgentTurn)->Iterations(kTurns)->Unit(benchmark::kMicrosecond);

void BM_DirectWork(benchmark::State& state) {
  Turns t("direct.db");
  for (auto _ : state)
    if (!t.direct()) state.SkipWithError("direct work failed");
}
BENCHMARK(BM_DirectWork)->Iterations(kTurns)->Unit(benchmark::kMicrosecond);

// Both in each iteration, on two files of the same size; the time reported is the difference.
void BM_LoopOverhead(benchmark::State& state) {
  Turns loop("overhead-turn.db");
  Turns floor("overhead-direct.db");
  double turn_s = 0;
  double direct_s = 0;
  std::vector<double> diffs;
  for (auto _ : state) {
    auto a = std::chrono::steady_clock::now();
    if (!loop.turn()) state.SkipWithError("turn failed");
    auto b = std::chrono::steady_clock::now();
    if (!floor.direct()) state.SkipWithError("direct work failed");
    auto c = std::chrono::steady_clock::now();
    const double turn = std::chrono::duration<double>(b - a).count();
    const double direct = std::chrono::duration<double>(c - b).count();
    turn_s += turn;
    direct_s += direct;
    diffs.push_back(turn - direct);
    state.SetIterationTime(std::max(0.0, turn - direct));
  }
  std::sort(diffs.begin(), diffs.end());
  if (!diffs.empty()) state.counters["median_overhead_us"] = diffs[diffs.size() / 2] * 1e6;
  const auto n = static_cast<double>(state.iterations());
  state.counters["turn_us"] = turn_s / n * 1e6;
  state.counters["direct_us"] = direct_s / n * 1e6;
  state.counters["overhead_us"] = (turn_s - direct_s) / n * 1e6;
}
BENCHMARK(BM_LoopOverhead)->Iterations(kTurns)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Console logging of every turn would dwarf the loop's own cost.
  for (const char* name : {"runtime", "memory", "kestovan::planner_eligibility"})
    base::logger(name)->set_level(spdlog::level::off);
  spdlog::set_level(spdlog::level::off);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
