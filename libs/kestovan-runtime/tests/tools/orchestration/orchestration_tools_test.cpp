#include "kestovan/runtime/tools/orchestration/orchestration_tools.hpp"

#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "kernel_handle_stub.hpp"
#include "kestovan/runtime/tools/orchestration/mission_turn_context.hpp"
#include "support/async.hpp"

namespace kestovan::runtime::tools {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using types::AgentId;

struct Sent {
  std::string target, message;
  std::optional<types::OrchestrationContext> ctx;
  agent_loop::AgentCallScope scope;
  std::optional<mission_turn_context::Entry> mission;
};

// Agents known by name; each send is recorded and answered by `answer` (the message echoed by
// default). `waves` holds sends until that many are in flight, so a test sees which calls
// were awaited together.
class OrchestrationKernel : public kestovan::test::StubKernelHandle {
 public:
  std::map<std::string, AgentId> names;
  std::vector<Sent> sent;
  std::function<std::expected<std::string, std::string>(const Sent&)> answer;
  std::vector<std::size_t> waves;
  std::size_t in_flight = 0, max_in_flight = 0;
  std::map<std::string, std::size_t> agent_in_flight, agent_max;
  std::vector<AgentInfo> agents;
  std::vector<types::OrchestrationTraceEvent> traces;
  std::optional<AgentId> selected;

  Result<AgentId> resolve_agent_id(std::string_view agent) override {
    if (auto id = AgentId::from_str(agent)) return *id;
    if (auto it = names.find(std::string(agent)); it != names.end()) return it->second;
    return std::unexpected("Agent not found: " + std::string(agent));
  }
  awaitable<Result<std::string>> send_to_agent_with_context(std::string agent, std::string message,
                                                            std::optional<types::OrchestrationContext> ctx,
                                                            agent_loop::AgentCallScope scope) override {
    Sent s{agent, message, std::move(ctx), std::move(scope), mission_turn_context::get(agent)};
    sent.push_back(s);
    max_in_flight = std::max(max_in_flight, ++in_flight);
    agent_max[agent] = std::max(agent_max[agent], ++agent_in_flight[agent]);
    if (!waves.empty()) {
      if (in_flight >= waves.front()) {
        waves.erase(waves.begin());
        gate_->cancel();
      } else {
        boost::system::error_code ec;
        gate_->expires_at(boost::asio::steady_timer::time_point::max());
        co_await gate_->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      }
    } else {
      // Let the other calls of a wave start before this one ends.
      boost::asio::steady_timer yield(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(0));
      co_await yield.async_wait(boost::asio::use_awaitable);
    }
    --in_flight;
    --agent_in_flight[agent];
    co_return answer ? answer(s) : Result<std::string>("reply to " + message);
  }
  std::vector<AgentInfo> list_agents() override { return agents; }
  std::vector<AgentInfo> find_agents(std::string_view q) override {
    std::vector<AgentInfo> out;
    for (const auto& a : agents)
      if (a.name.find(q) != std::string::npos) out.push_back(a);
    return out;
  }
  std::vector<AgentInfo> find_by_capabilities(std::vector<types::Capability>, std::vector<std::string>,
                                              std::vector<AgentId> exclude) override {
    std::vector<AgentInfo> out;
    for (const auto& a : agents)
      if (std::none_of(exclude.begin(), exclude.end(), [&](const AgentId& e) { return e.to_string() == a.id; }))
        out.push_back(a);
    return out;
  }
  awaitable<Result<AgentId>> select_agent_for_task(std::string, std::vector<types::Capability>,
                                                   std::vector<std::string>, DelegateStrategy,
                                                   types::DelegateSelectionOptions) override {
    if (!selected)
      co_return Result<AgentId>(std::unexpected(std::string("No agents found matching required capabilities")));
    co_return *selected;
  }
  void record_orchestration_trace(types::OrchestrationTraceEvent e) override { traces.push_back(std::move(e)); }
  Result<void> kill_agent(std::string_view) override { return {}; }

  void make_gate(boost::asio::any_io_executor ex) { gate_ = std::make_shared<boost::asio::steady_timer>(ex); }
  // Each run has its own io_context: its timer goes before the context does.
  void drop_gate() { gate_.reset(); }

 private:
  std::shared_ptr<boost::asio::steady_timer> gate_;
};

template <class T>
T run_on(OrchestrationKernel& k, std::function<awaitable<T>()> body) {
  return kestovan::test::run([&]() -> awaitable<T> {
    k.make_gate(co_await boost::asio::this_coro::executor);
    T out = co_await body();
    k.drop_gate();
    co_return out;
  }());
}

class OrchestrationToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* n : {"alpha", "beta", "gamma"}) kernel.names[n] = AgentId::generate();
  }
  OrchestrationCall call(std::optional<std::string> caller = std::nullopt) {
    OrchestrationCall c;
    c.kernel = &kernel;
    c.caller_agent_id = caller ? caller : std::optional<std::string>(me.to_string());
    c.holder = holder;
    c.scope = scope;
    c.max_depth = max_depth;
    return c;
  }
  using Tool = awaitable<ToolOutcome> (*)(json, OrchestrationCall);
  ToolOutcome run(Tool tool, json input, std::optional<std::string> caller = std::nullopt) {
    auto c = call(std::move(caller));
    return run_on<ToolOutcome>(kernel, [&]() { return tool(input, c); });
  }

  OrchestrationKernel kernel;
  AgentId me = AgentId::generate();
  std::shared_ptr<agent_loop::OrchestrationHolder> holder;
  agent_loop::AgentCallScope scope;
  std::uint32_t max_depth = 5;
};

// Every tool that calls an agent: the kernel first, then the budget (where it has one), the
// chain's depth and a target the chain waits on.
TEST_F(OrchestrationToolsTest, GuardsOfEveryCallingTool) {
  struct Case {
    const char* name;
    Tool tool;
    json input;
    std::optional<std::string> budget_text;
  };
  const std::vector<Case> cases = {
      {"send",
       &tool_agent_send,
       {{"agent_id", "beta"}, {"message", "hi"}},
       "Orchestration wall-clock budget is exhausted; cannot agent_send."},
      {"supervise", &tool_agent_supervise, {{"agent_id", "beta"}, {"task", "hi"}}, std::nullopt},
      {"delegate",
       &tool_agent_delegate,
       {{"task", "hi"}},
       "Orchestration wall-clock budget is exhausted; cannot delegate."},
      {"map_reduce",
       &tool_agent_map_reduce,
       {{"items", {"a"}}, {"map_prompt_template", "{{item}}"}, {"map_agent", "beta"}},
       std::nullopt},
      {"coordinate",
       &tool_agent_coordinate,
       {{"tasks", {{{"id", "t"}, {"agent", "beta"}, {"prompt", "p"}}}}},
       std::nullopt},
  };
  const std::string depth_text =
      "Inter-agent call depth exceeded (max 2). A->B->C chain is too deep. Use the task queue instead.";
  for (const auto& c : cases) {
    kernel.selected = kernel.names["beta"];
    OrchestrationCall none = call();
    none.kernel = nullptr;
    auto no_kernel = run_on<ToolOutcome>(kernel, [&]() { return c.tool(json::object(), none); });
    EXPECT_EQ(no_kernel, std::unexpected(std::string(kNoKernelText))) << c.name;

    auto root = types::OrchestrationContext::new_root(me, types::OrchestrationPattern{}, std::nullopt);
    root.remaining_budget_ms = 0;
    holder = std::make_shared<agent_loop::OrchestrationHolder>(root);
    scope = {2, {}};
    max_depth = 2;
    auto r = run(c.tool, c.input);
    EXPECT_EQ(r.error(), c.budget_text.value_or(depth_text)) << c.name;
    holder.reset();
    EXPECT_EQ(run(c.tool, c.input).error(), depth_text) << c.name;

    // A limit of 0 counts as 1: the first call goes, the next level does not.
    max_depth = 0;
    scope = {0, {kernel.names["beta"]}};
    const std::size_t before = kernel.sent.size();
    auto waiting = run(c.tool, c.input);
    EXPECT_FALSE(waiting) << c.name;
    if (std::string(c.name) == "delegate") {
      EXPECT_EQ(waiting.error(), "No agents found matching required capabilities");
    } else {
      EXPECT_NE(waiting.error().find("is the calling agent or is waiting further up this chain"), std::string::npos)
          << c.name << ": " << waiting.error();
    }
    EXPECT_EQ(kernel.sent.size(), before) << c.name;
    scope = {};
    kernel.names["self"] = me;
    json to_self = c.input;
    if (to_self.contains("agent_id")) to_self["agent_id"] = "self";
    if (to_self.contains("map_agent")) to_self["map_agent"] = "self";
    if (to_self.contains("tasks")) to_self["tasks"][0]["agent"] = "self";
    kernel.selected = me;
    EXPECT_FALSE(run(c.tool, to_self)) << c.name;
    EXPECT_EQ(kernel.sent.size(), before) << c.name;
    max_depth = 5;
  }
}

TEST_F(OrchestrationToolsTest, SendDerivesTheCalleeContextAndScope) {
  EXPECT_EQ(run(&tool_agent_send, json::object()).error(), "Missing 'agent_id' parameter");
  EXPECT_EQ(run(&tool_agent_send, json{{"agent_id", 1}, {"message", "x"}}).error(), "Missing 'agent_id' parameter");
  EXPECT_EQ(run(&tool_agent_send, json{{"agent_id", "a"}}).error(), "Missing 'message' parameter");
  EXPECT_EQ(run(&tool_agent_send, json{{"agent_id", "nobody"}, {"message", "x"}}).error(), "Agent not found: nobody");

  EXPECT_EQ(run(&tool_agent_send, json{{"agent_id", "beta"}, {"message", "hi"}}), "reply to hi");
  const Sent& fresh = kernel.sent.back();
  EXPECT_EQ(fresh.target, "beta");
  ASSERT_TRUE(fresh.ctx);
  EXPECT_EQ(fresh.ctx->call_chain, (std::vector<AgentId>{me, kernel.names["beta"]}));
  EXPECT_EQ(fresh.ctx->depth, 1u);
  EXPECT_EQ(fresh.scope.depth, 1u);
  EXPECT_EQ(fresh.scope.waiting, (std::vector<AgentId>{me}));

  EXPECT_TRUE(run(&tool_agent_send, json{{"agent_id", "beta"}, {"message", "hi"}}, "not-a-uuid"));
  EXPECT_FALSE(kernel.sent.back().ctx);

  auto root = types::OrchestrationContext::new_root(AgentId::generate(), types::OrchestrationPattern{}, std::nullopt);
  root.remaining_budget_ms = 1;
  holder = std::make_shared<agent_loop::OrchestrationHolder>(root);
  EXPECT_EQ(tool_orchestration_shared_merge(json{{"patch", {{"k", 1}, {"n", nullptr}}}}, holder),
            "Merged 2 key(s) into orchestration shared_vars (2 total).");
  EXPECT_EQ(tool_orchestration_shared_merge(json{{"patch", {{"k", {{"x", 2}}}}}}, holder),
            "Merged 1 key(s) into orchestration shared_vars (2 total).");
  scope = {1, {AgentId::generate()}};
  EXPECT_TRUE(run(&tool_agent_send, json{{"agent_id", "gamma"}, {"message", "hi"}}));
  const Sent& nested = kernel.sent.back();
  EXPECT_EQ(nested.ctx->trace_id, root.trace_id);
  EXPECT_EQ(nested.ctx->shared_vars.at("k"), (json{{"x", 2}}));
  EXPECT_EQ(nested.ctx->depth, root.depth + 1);
  EXPECT_EQ(nested.scope.depth, 2u);
  EXPECT_EQ(nested.scope.waiting.size(), 2u);

  EXPECT_EQ(tool_orchestration_shared_merge(json{{"patch", json::array()}}, holder).error(), "Missing 'patch' object");
  EXPECT_EQ(tool_orchestration_shared_merge(json::object(), nullptr).error(),
            "orchestration_shared_merge requires an active orchestration context");
}

TEST_F(OrchestrationToolsTest, MapReduceRunsWavesOfAtMostThree) {
  kernel.waves = {3, 3, 1};
  json input{{"items", {1, "a", "b", nullptr, "c", "d", "e", "f", "g"}},
             {"map_prompt_template", "do {{item}} / {{item}}"},
             {"map_agent", "beta"},
             {"reduce_prompt_template", "sum: {{results}}"},
             {"reduce_agent", "gamma"}};
  auto r = run(&tool_agent_map_reduce, input);
  ASSERT_TRUE(r) << r.error();
  json j = json::parse(*r);
  EXPECT_EQ(kernel.max_in_flight, 3u);
  ASSERT_EQ(j["map_results"].size(), 7u);
  EXPECT_EQ(j["map_results"][0], (json{{"item", "a"}, {"result", "reply to do a / a"}}));
  EXPECT_EQ(j["map_results"][6]["item"], "g");
  EXPECT_EQ(kernel.sent.back().target, "gamma");
  EXPECT_TRUE(kernel.sent.back().message.starts_with("sum: reply to do a / a\n\n---\n\nreply to do b / b"));
  EXPECT_EQ(j["reduce_result"], "reply to " + kernel.sent.back().message);
  EXPECT_FALSE(kernel.sent[0].ctx);  // no orchestration: no context

  kernel.sent.clear();
  input["max_parallelism"] = 0;
  input["reduce_agent"] = "self";
  kernel.answer = [](const Sent& s) -> std::expected<std::string, std::string> {
    if (s.message == "do b / b") return std::unexpected(std::string("Send failed: boom"));
    return "ok";
  };
  EXPECT_EQ(run(&tool_agent_map_reduce, input).error(), "Send failed: boom");
  EXPECT_EQ(kernel.max_in_flight, 3u);
  EXPECT_EQ(kernel.sent.size(), 2u);
  kernel.answer = nullptr;
  input["items"] = {"x"};
  j = json::parse(*run(&tool_agent_map_reduce, input));
  EXPECT_EQ(j["note"],
            "reduce_agent=self: continue in your reasoning using reduce_prompt to produce the final answer.");
  EXPECT_EQ(j["reduce_prompt"], "sum: reply to do x / x");
  EXPECT_EQ(run(&tool_agent_map_reduce, json{{"items", {1, 2}}}).error(), "items array is empty");
}

TEST_F(OrchestrationToolsTest, CoordinateSubstitutesAndStopsAtTheFirstFailure) {
  json input{{"tasks",
              {{{"id", "a"}, {"agent", "alpha"}, {"prompt", "A"}},
               {{"id", "b"}, {"agent", "beta"}, {"prompt", "B after {{a}}"}, {"depends_on", {"a"}}},
               {{"id", "b2"}, {"agent", "beta"}, {"prompt", "B2 {{zzz}}"}, {"depends_on", {"a"}}},
               {{"id", "c"},
                {"agent", "gamma"},
                {"prompt", "C {{a}} {{b}}"},
                {"depends_on", {"b"}},
                {"mission_id", "m1"},
                {"feature_id", "  "}}}},
             {"mission_id", "  "}};
  auto r = run(&tool_agent_coordinate, input);
  ASSERT_TRUE(r) << r.error();
  json j = json::parse(*r);
  ASSERT_EQ(j["results"].size(), 4u);
  EXPECT_EQ(j["results"][1], (json{{"id", "b"}, {"output", "reply to B after reply to A"}}));
  EXPECT_EQ(j["results"][2]["output"], "reply to B2 {{zzz}}");
  EXPECT_EQ(j["results"][3]["output"], "reply to C reply to A reply to B after reply to A");
  // One agent's tasks of a wave run one after another.
  EXPECT_EQ(kernel.agent_max["beta"], 1u);
  EXPECT_EQ(kernel.sent[3].mission, (mission_turn_context::Entry{"m1", std::string("c")}));
  EXPECT_FALSE(kernel.sent[1].mission);
  EXPECT_FALSE(mission_turn_context::get("gamma"));
  EXPECT_TRUE(kernel.sent[0].ctx);
  EXPECT_EQ(kernel.sent[0].ctx->pattern.name(), "Coordination");

  json cyclic{{"tasks",
               {{{"id", "a"}, {"agent", "alpha"}, {"prompt", "A"}, {"depends_on", {"b"}}},
                {{"id", "b"}, {"agent", "alpha"}, {"prompt", "B"}, {"depends_on", {"a"}}},
                {{"id", "c"}, {"agent", "gamma"}, {"prompt", "C"}}}}};
  kernel.sent.clear();
  EXPECT_EQ(run(&tool_agent_coordinate, cyclic).error(), "Coordinate: cyclic dependency or missing task id");
  EXPECT_EQ(kernel.sent.size(), 1u);

  kernel.answer = [](const Sent& s) -> std::expected<std::string, std::string> {
    if (s.target == "alpha") return std::unexpected(std::string("Send failed: x"));
    return "fine";
  };
  EXPECT_EQ(run(&tool_agent_coordinate, input).error(), "Task a failed: Send failed: x");
  EXPECT_EQ(run(&tool_agent_coordinate, json{{"tasks", {"x"}}}).error(), "task missing id");
  EXPECT_EQ(run(&tool_agent_coordinate, json{{"tasks", json::array()}}).error(), "tasks array is empty");
}

TEST_F(OrchestrationToolsTest, SuperviseDelegateAndDirectoryTexts) {
  kernel.answer = [](const Sent&) -> std::expected<std::string, std::string> { return "All DONE here"; };
  EXPECT_EQ(run(&tool_agent_supervise, json{{"agent_id", "beta"}, {"task", "t"}, {"success_criteria", "done"}}),
            "All DONE here");
  EXPECT_EQ(run(&tool_agent_supervise, json{{"agent_id", "beta"}, {"task", "t"}, {"success_criteria", "Passed"}}),
            "Supervised task completed but success_criteria 'Passed' not found in response.\n\nAll DONE here");
  EXPECT_EQ(kernel.sent.back().ctx->pattern.name(), "Supervisor");
  kernel.waves = {2};  // never reached: the call stays open until its limit
  EXPECT_EQ(run(&tool_agent_supervise, json{{"agent_id", "beta"}, {"task", "t"}, {"max_duration_secs", 0}}).error(),
            "Supervised task timed out after 0s");
  kernel.waves.clear();

  kernel.selected = kernel.names["gamma"];
  EXPECT_EQ(run(&tool_agent_delegate, json{{"task", "job"}, {"required_capabilities", {"file_read"}}}),
            "All DONE here");
  const Sent& d = kernel.sent.back();
  EXPECT_EQ(d.target, kernel.names["gamma"].to_string());
  EXPECT_EQ(d.ctx->pattern.name(), "Delegation");
  ASSERT_EQ(kernel.traces.size(), 1u);
  EXPECT_EQ(kernel.traces[0].agent_id, me);
  EXPECT_EQ(run(&tool_agent_delegate, json{{"task", "job"}, {"required_capabilities", {7}}}).error(),
            "required_capabilities entries must be strings or objects");

  OrchestrationCall c = call();
  EXPECT_EQ(tool_agent_list(c), "No agents currently running.");
  AgentInfo a{"id-1", "alpha", "Running", "openai", "gpt", "", {}, {}};
  AgentInfo b{"id-2", "beta",  "Running",  "p",
              "m",    "helps", {"x", "y"}, {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9", "t10"}};
  kernel.agents = {a, b};
  EXPECT_EQ(tool_agent_list(c),
            "Running agents (2):\n"
            "  - alpha (id: id-1, state: Running, model: openai:gpt)\n"
            "  - beta (id: id-2, state: Running, model: p:m)\n"
            "    description: helps\n"
            "    tags: x, y\n"
            "    tools: t1, t2, t3, t4, t5, t6, t7, t8 (+2 more)\n");
  EXPECT_EQ(tool_agent_find(json{{"query", "zzz"}}, c), "No agents found matching 'zzz'.");
  EXPECT_EQ(*tool_agent_find(json{{"query", "alpha"}}, c),
            "[\n  {\n    \"description\": \"\",\n    \"id\": \"id-1\",\n    \"model\": \"openai:gpt\",\n    \"name\": "
            "\"alpha\",\n    \"state\": \"Running\",\n    \"tags\": [],\n    \"tools\": []\n  }\n]");
  EXPECT_EQ(json::parse(*tool_agent_find_capabilities(
                            json{{"required_capabilities", json::array()}, {"exclude_agent_ids", {"nope", 3}}}, c))
                .size(),
            2u);
  EXPECT_EQ(tool_agent_find_capabilities(json::object(), c).error(), "Missing 'required_capabilities' array");
  EXPECT_NE(tool_agent_kill(json{{"agent_id", me.to_string()}}, c).error().find("cannot be killed from inside"),
            std::string::npos);
  EXPECT_EQ(tool_agent_kill(json{{"agent_id", "x"}}, c), "Agent x killed successfully.");
}

}  // namespace
}  // namespace kestovan::runtime::tools
