// agent_send, agent_spawn, agent_kill, agent_list, agent_find, agent_find_capabilities and
// orchestration_shared_merge.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestovan/runtime/kernel_handle.hpp"
#include "kestovan/types/capability.hpp"
#include "orchestration_common.hpp"

namespace kestovan::runtime::tools {

namespace {

using boost::asio::awaitable;
using nlohmann::json;
using namespace orchestration_detail;

ToolOutcome fail(std::string_view text) { return std::unexpected(std::string(text)); }

json agent_json(const AgentInfo& a) {
  return json{{"description", a.description},
              {"id", a.id},
              {"model", a.model_provider + ":" + a.model_name},
              {"name", a.name},
              {"state", a.state},
              {"tags", a.tags},
              {"tools", a.tools}};
}

ToolOutcome agents_text(const std::vector<AgentInfo>& agents) {
  json list = json::array();
  for (const auto& a : agents) list.push_back(agent_json(a));
  try {
    return pretty(list);
  } catch (const json::exception& e) {
    return std::unexpected(fmt::format("Serialize error: {}", e.what()));
  }
}

}  // namespace

std::optional<types::OrchestrationContext> orch_snapshot(
    const std::shared_ptr<agent_loop::OrchestrationHolder>& holder) {
  if (!holder) return std::nullopt;
  return holder->snapshot();
}

awaitable<ToolOutcome> tool_agent_send(json input, OrchestrationCall call) {
  if (!call.kernel) co_return fail(kNoKernelText);
  auto snapshot = orch_snapshot(call.holder);
  auto agent = input_text(input, "agent_id");
  if (!agent) co_return fail("Missing 'agent_id' parameter");
  auto message = input_text(input, "message");
  if (!message) co_return fail("Missing 'message' parameter");
  if (snapshot && snapshot->remaining_budget_ms == 0u)
    co_return fail("Orchestration wall-clock budget is exhausted; cannot agent_send.");
  if (auto refusal = depth_refusal(call)) co_return std::unexpected(*refusal);
  auto target = call.kernel->resolve_agent_id(*agent);
  if (!target) co_return std::unexpected(target.error());
  if (waits_on_chain(call, *target)) co_return std::unexpected(chain_refusal_text(*agent));

  std::optional<types::OrchestrationContext> ctx;
  const auto caller = caller_id(call);
  if (snapshot)
    ctx = snapshot->child(*target);
  else if (caller)
    ctx = types::OrchestrationContext::new_root(*caller, ad_hoc(), std::nullopt).child(*target);
  auto reply = co_await call_agent(call, std::move(*agent), std::move(*message), std::move(ctx));
  co_return reply;
}

awaitable<ToolOutcome> tool_agent_spawn(json input, OrchestrationCall call) {
  if (!call.kernel) co_return fail(kNoKernelText);
  auto manifest = input_text(input, "manifest_toml");
  if (!manifest) co_return fail("Missing 'manifest_toml' parameter");
  auto snapshot = orch_snapshot(call.holder);
  auto spawned =
      co_await call.kernel->spawn_agent_with_context(std::move(*manifest), call.caller_agent_id, std::move(snapshot));
  if (!spawned) co_return std::unexpected(spawned.error());
  co_return fmt::format("Agent spawned successfully.\n  ID: {}\n  Name: {}", spawned->first, spawned->second);
}

ToolOutcome tool_agent_kill(const json& input, const OrchestrationCall& call) {
  if (!call.kernel) return fail(kNoKernelText);
  auto agent = input_text(input, "agent_id");
  if (!agent) return fail("Missing 'agent_id' parameter");
  // An agent whose turn waits on this chain would be killed from inside its own call.
  if (auto id = types::AgentId::from_str(*agent); id && waits_on_chain(call, *id))
    return std::unexpected(fmt::format(
        "Agent {} is the calling agent or is waiting further up this chain of calls; it cannot be killed from inside "
        "the chain.",
        *agent));
  if (auto killed = call.kernel->kill_agent(*agent); !killed) return std::unexpected(killed.error());
  return fmt::format("Agent {} killed successfully.", *agent);
}

ToolOutcome tool_agent_list(const OrchestrationCall& call) {
  if (!call.kernel) return fail(kNoKernelText);
  const auto agents = call.kernel->list_agents();
  if (agents.empty()) return std::string("No agents currently running.");
  std::string out = fmt::format("Running agents ({}):\n", agents.size());
  for (const auto& a : agents) {
    out += fmt::format("  - {} (id: {}, state: {}, model: {}:{})\n", a.name, a.id, a.state, a.model_provider,
                       a.model_name);
    if (!a.description.empty()) out += fmt::format("    description: {}\n", a.description);
    if (!a.tags.empty()) out += fmt::format("    tags: {}\n", fmt::join(a.tags, ", "));
    if (!a.tools.empty()) {
      const std::size_t shown = std::min<std::size_t>(a.tools.size(), 8);
      out += fmt::format("    tools: {}", fmt::join(a.tools.begin(), a.tools.begin() + static_cast<long>(shown), ", "));
      if (a.tools.size() > 8) out += fmt::format(" (+{} more)", a.tools.size() - 8);
      out += "\n";
    }
  }
  return out;
}

ToolOutcome tool_agent_find(const json& input, const OrchestrationCall& call) {
  if (!call.kernel) return fail(kNoKernelText);
  auto query = input_text(input, "query");
  if (!query) return fail("Missing 'query' parameter");
  const auto agents = call.kernel->find_agents(*query);
  if (agents.empty()) return fmt::format("No agents found matching '{}'.", *query);
  return agents_text(agents);
}

ToolOutcome tool_agent_find_capabilities(const json& input, const OrchestrationCall& call) {
  if (!call.kernel) return fail(kNoKernelText);
  const json* required = nullptr;
  if (input.is_object())
    if (auto it = input.find("required_capabilities"); it != input.end() && it->is_array()) required = &*it;
  if (!required) return fail("Missing 'required_capabilities' array");
  std::vector<json> elements(required->begin(), required->end());
  auto reqs = types::parse_capability_requirements_array(elements);
  if (!reqs) return std::unexpected(reqs.error());
  std::vector<types::AgentId> excluded;
  for (const auto& text : input_strings(input, "exclude_agent_ids"))
    if (auto id = types::AgentId::from_str(text)) excluded.push_back(*id);
  return agents_text(
      call.kernel->find_by_capabilities(std::move(*reqs), input_strings(input, "preferred_tags"), std::move(excluded)));
}

ToolOutcome tool_orchestration_shared_merge(const json& input,
                                            const std::shared_ptr<agent_loop::OrchestrationHolder>& holder) {
  if (!holder) return fail("orchestration_shared_merge requires an active orchestration context");
  const json* patch = nullptr;
  if (input.is_object())
    if (auto it = input.find("patch"); it != input.end() && it->is_object()) patch = &*it;
  if (!patch) return fail("Missing 'patch' object");
  types::SharedVars vars;
  for (auto it = patch->begin(); it != patch->end(); ++it) vars.insert_or_assign(it.key(), *it);
  const std::size_t merged = vars.size();
  const std::size_t total = holder->update([&](types::OrchestrationContext& ctx) {
    ctx.merge_shared_vars(std::move(vars));
    return ctx.shared_vars.size();
  });
  return fmt::format("Merged {} key(s) into orchestration shared_vars ({} total).", merged, total);
}

}  // namespace kestovan::runtime::tools
