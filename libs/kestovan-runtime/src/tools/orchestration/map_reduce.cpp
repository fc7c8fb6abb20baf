// agent_map_reduce: one worker turn per item, at most three at a time, then an optional
// reduce turn or a reduce prompt for the caller.

#include "kestovan/base/uuid.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "orchestration_common.hpp"

namespace kestovan::runtime::tools {

namespace {

using boost::asio::awaitable;
using nlohmann::json;
using namespace orchestration_detail;

constexpr std::uint64_t kMaxMapParallelism = 3;

std::optional<types::OrchestrationContext> phase_context(const std::optional<types::OrchestrationContext>& snapshot,
                                                         const types::AgentId& agent, const std::string& job,
                                                         types::MapReducePhase phase,
                                                         std::optional<std::uint64_t> item) {
  if (!snapshot) return std::nullopt;
  auto ctx = snapshot->child(agent);
  ctx.pattern = types::OrchestrationPattern(types::OrchestrationPatternAlternatives::MapReduce{job, phase, item});
  return ctx;
}

}  // namespace

awaitable<ToolOutcome> tool_agent_map_reduce(json input, OrchestrationCall call) {
  if (!call.kernel) co_return std::unexpected(std::string(kNoKernelText));
  auto snapshot = orch_snapshot(call.holder);
  if (!input.is_object() || !input.contains("items") || !input["items"].is_array())
    co_return std::unexpected(std::string("Missing 'items'"));
  const auto items = input_strings(input, "items");
  if (items.empty()) co_return std::unexpected(std::string("items array is empty"));
  auto map_template = input_text(input, "map_prompt_template");
  if (!map_template) co_return std::unexpected(std::string("Missing 'map_prompt_template'"));
  auto map_agent = input_text(input, "map_agent");
  if (!map_agent) co_return std::unexpected(std::string("Missing 'map_agent'"));
  std::uint64_t parallel = kMaxMapParallelism;
  if (auto p = input_count(input, "max_parallelism")) parallel = std::clamp<std::uint64_t>(*p, 1, kMaxMapParallelism);
  const std::string job = base::Uuid::v4().to_string();
  // Every call goes one level deeper, so the chain's limit holds here as for agent_send.
  if (auto refusal = depth_refusal(call)) co_return std::unexpected(*refusal);

  auto resolve = [&](const std::string& agent) -> std::expected<types::AgentId, std::string> {
    auto id = call.kernel->resolve_agent_id(agent);
    if (!id) return types::AgentId::generate();
    if (waits_on_chain(call, *id)) return std::unexpected(chain_refusal_text(agent));
    return *id;
  };
  auto map_id = resolve(*map_agent);
  if (!map_id) co_return std::unexpected(map_id.error());

  json results = json::array();
  for (std::size_t start = 0; start < items.size(); start += parallel) {
    const std::size_t end = std::min<std::size_t>(items.size(), start + parallel);
    std::vector<awaitable<SendOutcome>> wave;
    for (std::size_t i = start; i < end; ++i)
      wave.push_back(call_agent(call, *map_agent, replace_all(*map_template, "{{item}}", items[i]),
                                phase_context(snapshot, *map_id, job, types::MapReducePhase::Map, i)));
    auto outcomes = co_await await_all(std::move(wave));
    for (std::size_t i = start; i < end; ++i) {
      auto& o = outcomes[i - start];
      if (!o) co_return std::unexpected(o.error());
      results.push_back(json{{"item", items[i]}, {"result", std::move(*o)}});
    }
  }

  auto reduce_template = input_text(input, "reduce_prompt_template");
  if (!reduce_template) co_return pretty(json{{"job_id", job}, {"map_results", std::move(results)}});
  std::string joined;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i) joined += "\n\n---\n\n";
    joined += results[i]["result"].get<std::string>();
  }
  std::string reduce_prompt = replace_all(*reduce_template, "{{results}}", joined);
  const std::string reduce_agent = input_text(input, "reduce_agent").value_or("self");
  if (reduce_agent == "self")
    co_return pretty(
        json{{"job_id", job},
             {"map_results", std::move(results)},
             {"note", "reduce_agent=self: continue in your reasoning using reduce_prompt to produce the final answer."},
             {"reduce_prompt", std::move(reduce_prompt)}});
  auto reduce_id = resolve(reduce_agent);
  if (!reduce_id) co_return std::unexpected(reduce_id.error());
  auto reduced =
      co_await call_agent(call, reduce_agent, std::move(reduce_prompt),
                          phase_context(snapshot, *reduce_id, job, types::MapReducePhase::Reduce, std::nullopt));
  if (!reduced) co_return std::unexpected(reduced.error());
  co_return pretty(json{{"job_id", job}, {"map_results", std::move(results)}, {"reduce_result", std::move(*reduced)}});
}

}  // namespace kestovan::runtime::tools
