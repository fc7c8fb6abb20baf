// agent_coordinate: a small task graph run in waves, outputs fed into later prompts.

#include <fmt/format.h>

#include <map>
#include <set>

#include "kestovan/base/utf8.hpp"
#include "kestovan/base/uuid.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "kestovan/runtime/tools/orchestration/mission_turn_context.hpp"
#include "orchestration_common.hpp"

namespace kestovan::runtime::tools {

namespace {

using boost::asio::awaitable;
using nlohmann::json;
using namespace orchestration_detail;

struct Node {
  std::string id;
  std::string agent;
  std::string prompt;
  std::vector<std::string> depends_on;
  std::optional<std::string> mission_id;
  std::optional<std::string> feature_id;
};

// Nothing, a reply, or the call's error; `timed_out` marks a limit that passed.
struct TaskOutcome {
  SendOutcome reply;
  bool timed_out = false;
};

std::optional<std::string> non_blank(const json& obj, const char* key) {
  auto v = input_text(obj, key);
  if (!v || base::utf8::trim(*v).empty()) return std::nullopt;
  return v;
}

struct CoordinateRun {
  OrchestrationCall call;
  std::optional<types::OrchestrationContext> snapshot;
  types::AgentId coordinator;
  std::string run_id;
  std::uint64_t timeout_secs = 300;
};

awaitable<TaskOutcome> run_task(const CoordinateRun& run, Node node, std::string prompt) {
  if (node.mission_id) mission_turn_context::set(node.agent, *node.mission_id, node.feature_id);
  struct Clear {
    std::string key;
    ~Clear() { mission_turn_context::clear(key); }
  } clear{node.agent};
  types::AgentId target = types::AgentId::generate();
  if (auto id = run.call.kernel->resolve_agent_id(node.agent)) {
    if (waits_on_chain(run.call, *id)) co_return TaskOutcome{std::unexpected(chain_refusal_text(node.agent)), false};
    target = *id;
  }
  types::OrchestrationContext ctx =
      (run.snapshot ? *run.snapshot : types::OrchestrationContext::new_root(run.coordinator, ad_hoc(), std::nullopt))
          .child(target);
  ctx.pattern =
      types::OrchestrationPattern(types::OrchestrationPatternAlternatives::Coordination{run.coordinator, run.run_id});
  auto reply = co_await call_agent_within(run.call, node.agent, std::move(prompt), std::move(ctx),
                                          std::chrono::seconds(run.timeout_secs));
  if (!reply) co_return TaskOutcome{SendOutcome{}, true};
  co_return TaskOutcome{std::move(*reply), false};
}

// One agent's tasks of a wave, one after another: its turn lock would serialise them anyway,
// and this way each keeps its own mission entry and its limit counts from its own call.
awaitable<std::vector<TaskOutcome>> run_agent_tasks(const CoordinateRun& run, std::vector<Node> nodes,
                                                    std::vector<std::string> prompts) {
  std::vector<TaskOutcome> out;
  for (std::size_t i = 0; i < nodes.size(); ++i) out.push_back(co_await run_task(run, nodes[i], prompts[i]));
  co_return out;
}

}  // namespace

awaitable<ToolOutcome> tool_agent_coordinate(json input, OrchestrationCall call) {
  if (!call.kernel) co_return std::unexpected(std::string(kNoKernelText));
  CoordinateRun run{call, orch_snapshot(call.holder), types::AgentId::generate(), base::Uuid::v4().to_string(), 300};
  if (!input.is_object() || !input.contains("tasks") || !input["tasks"].is_array())
    co_return std::unexpected(std::string("Missing 'tasks'"));
  const json& tasks = input["tasks"];
  if (tasks.empty()) co_return std::unexpected(std::string("tasks array is empty"));
  run.timeout_secs = input_count(input, "timeout_per_task").value_or(300);
  const auto tool_mission = non_blank(input, "mission_id");
  if (auto me = caller_id(call)) run.coordinator = *me;

  std::vector<Node> nodes;
  for (const auto& t : tasks) {
    Node n;
    auto id = input_text(t, "id");
    if (!id) co_return std::unexpected(std::string("task missing id"));
    auto agent = input_text(t, "agent");
    if (!agent) co_return std::unexpected(std::string("task missing agent"));
    auto prompt = input_text(t, "prompt");
    if (!prompt) co_return std::unexpected(std::string("task missing prompt"));
    n.id = std::move(*id);
    n.agent = std::move(*agent);
    n.prompt = std::move(*prompt);
    n.depends_on = input_strings(t, "depends_on");
    n.mission_id = non_blank(t, "mission_id");
    if (!n.mission_id) n.mission_id = tool_mission;
    n.feature_id = non_blank(t, "feature_id").value_or(n.id);
    nodes.push_back(std::move(n));
  }
  if (auto refusal = depth_refusal(call)) co_return std::unexpected(*refusal);

  std::set<std::string> pending;
  for (const auto& n : nodes) pending.insert(n.id);
  std::map<std::string, std::string> outputs;
  json results = json::array();
  while (!pending.empty()) {
    std::vector<std::size_t> wave;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (!pending.contains(nodes[i].id)) continue;
      bool ready = true;
      for (const auto& d : nodes[i].depends_on) ready = ready && outputs.contains(d);
      if (ready) wave.push_back(i);
    }
    if (wave.empty()) co_return std::unexpected(std::string("Coordinate: cyclic dependency or missing task id"));
    // Tasks grouped by agent, groups in the order of their first task.
    std::vector<std::string> agents;
    std::map<std::string, std::pair<std::vector<Node>, std::vector<std::string>>> groups;
    std::map<std::size_t, std::pair<std::string, std::size_t>> slot;  // wave task -> (agent, index)
    for (std::size_t i : wave) {
      pending.erase(nodes[i].id);
      std::string prompt = nodes[i].prompt;
      for (const auto& [id, out] : outputs) prompt = replace_all(prompt, "{{" + id + "}}", out);
      auto& g = groups[nodes[i].agent];
      if (g.first.empty()) agents.push_back(nodes[i].agent);
      slot[i] = {nodes[i].agent, g.first.size()};
      g.first.push_back(nodes[i]);
      g.second.push_back(std::move(prompt));
    }
    std::vector<awaitable<std::vector<TaskOutcome>>> calls;
    for (const auto& a : agents) calls.push_back(run_agent_tasks(run, groups[a].first, groups[a].second));
    auto done = co_await await_all(std::move(calls));
    std::map<std::string, std::size_t> group_index;
    for (std::size_t g = 0; g < agents.size(); ++g) group_index[agents[g]] = g;
    for (std::size_t i : wave) {
      const auto& [agent, k] = slot[i];
      TaskOutcome& o = done[group_index[agent]][k];
      if (o.timed_out)
        co_return std::unexpected(fmt::format("Task {} timed out after {}s", nodes[i].id, run.timeout_secs));
      if (!o.reply) co_return std::unexpected(fmt::format("Task {} failed: {}", nodes[i].id, o.reply.error()));
      outputs[nodes[i].id] = *o.reply;
      results.push_back(json{{"id", nodes[i].id}, {"output", std::move(*o.reply)}});
    }
  }
  co_return pretty(json{{"results", std::move(results)}});
}

}  // namespace kestovan::runtime::tools
