#include "kestovan/runtime/tools/tool_dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "kestovan/base/json_text.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/kernel_handle.hpp"
#include "kestovan/runtime/mcp/mcp_plix_session.hpp"
#include "kestovan/runtime/tools/subprocess_sandbox.hpp"
#include "kestovan/runtime/tools/tool_call_telemetry.hpp"
#include "kestovan/types/tool_compat.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::tools {

namespace {

constexpr std::size_t kApprovalSummaryInputBytes = 200;
constexpr std::string_view kNotInCapabilityList = "tool not in allowed_tools capability list";
constexpr std::string_view kAutoRoutedNotAllowed = "auto-routed MCP tool not in allowed_tools";

// One call's fixed values and its finishing step.
struct DispatchCall {
  const std::string& tool_use_id;
  const std::string& name;
  const nlohmann::json& input;
  const DispatchContext& context;
  std::chrono::steady_clock::time_point started;

  std::string agent_text() const { return context.caller_agent_id.value_or("unknown"); }

  types::ToolResult finish(std::string content, bool is_error) const {
    types::ToolResult result{.tool_use_id = tool_use_id, .content = std::move(content), .is_error = is_error};
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const auto elapsed_ms =
        elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    emit_tool_end(context.telemetry, tool_use_id, name, static_cast<std::uint64_t>(elapsed_ms), result.is_error,
                  result.content, kToolEndPreviewChars);
    agent_loop::record_trajectory_tool_step(context.trajectory.get(), context.trajectory_slot, name, tool_use_id,
                                            started, result);
    if (context.observer) context.observer->tool_finished(result, name, context.trajectory_slot, started);
    return result;
  }
  types::ToolResult refuse(std::string content) const { return finish(std::move(content), true); }
  types::ToolResult mismatch(std::string_view detail) const {
    tool_policy_counters().host_tool_patch_mismatch_denials.fetch_add(1);
    return refuse(tool_patch_mismatch_json(name, detail));
  }
};

// The whole input travels with an approval request, so the approver sees what is approved
// even when the one-line summary had to be cut.
nlohmann::json approval_request_data(std::string_view tool_use_id, const nlohmann::json& input) {
  return nlohmann::json{{"tool_use_id", tool_use_id}, {"tool_input", input}};
}

bool shell_access_unrestricted(const std::optional<types::ExecPolicy>& policy) {
  if (!policy) return false;
  if (policy->mode == types::ExecSecurityMode::Full) return true;
  return policy->mode == types::ExecSecurityMode::Allowlist &&
         std::ranges::find(policy->allowed_commands, std::string("*")) != policy->allowed_commands.end();
}

std::string_view exec_mode_name(types::ExecSecurityMode mode) { return types::debug_name(mode); }

std::string input_text_member(const nlohmann::json& input, const char* key) {
  if (!input.is_object()) return {};
  auto it = input.find(key);
  return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string denial_text(std::string_view tool_name) {
  return fmt::format(
      "Execution denied: '{}' requires human approval and was denied or timed out. The operation was not performed.",
      tool_name);
}

// Step 4: nothing to go on, or the refusal. `approval_name` is the tool whose approval is asked.
boost::asio::awaitable<std::optional<std::string>> human_approval(const DispatchCall& call,
                                                                  const std::string& approval_name,
                                                                  bool allow_shell_bypass) {
  const auto& ctx = call.context;
  if (allow_shell_bypass && approval_name == "shell_exec" && shell_access_unrestricted(ctx.exec_policy) &&
      !(ctx.kernel && ctx.kernel->approval_list_written_explicitly())) {
    log()->debug("Approval bypassed: exec_policy grants unrestricted shell access tool_name={}", approval_name);
    co_return std::nullopt;
  }
  const bool always_asked = approval_name == "git_rollback";
  // A rollback throws work away: with no kernel to ask, it is refused rather than run unasked.
  if (!ctx.kernel) co_return always_asked ? std::optional<std::string>(denial_text(approval_name)) : std::nullopt;
  if (!always_asked && !ctx.kernel->requires_approval(approval_name)) co_return std::nullopt;

  std::string summary = approval_summary(approval_name, call.input);
  emit_approval_gate(ctx.telemetry, approval_name, "requires_approval", summary);
  if (ctx.observer) ctx.observer->approval_gate(call.tool_use_id, approval_name, summary);
  std::string agent = call.agent_text();
  std::string tool = approval_name;
  nlohmann::json request = approval_request_data(call.tool_use_id, call.input);
  auto answer =
      co_await ctx.kernel->request_approval(std::move(agent), std::move(tool), std::move(summary), std::move(request));
  if (!answer) {
    log()->warn("Approval system error tool_name={} error={}", approval_name, answer.error());
    co_return "Approval system error: " + answer.error();
  }
  if (!*answer) {
    log()->warn("Approval denied — blocking tool execution tool_name={}", approval_name);
    co_return denial_text(approval_name);
  }
  log()->debug("Approval granted — proceeding with execution tool_name={}", approval_name);
  co_return std::nullopt;
}

// Step 3: whether the call may go on; the refusal result otherwise.
boost::asio::awaitable<std::optional<types::ToolResult>> capability_check(const DispatchCall& call) {
  const auto& ctx = call.context;
  const auto& name = call.name;
  if (!ctx.allowed_tools || types::tool_exempt_from_operator_approval(name) ||
      types::tool_allowed_by_capability_list(name, *ctx.allowed_tools))
    co_return std::nullopt;

  if (ctx.grant_store && store_has_active_grant(*ctx.grant_store, name)) {
    log()->debug("Capability denial bypassed by live one-time grant from earlier in this turn tool_name={}", name);
    consume_one_time_grant_if_once(*ctx.grant_store, name);
    co_return std::nullopt;
  }
  if (!(ctx.kernel && ctx.grant_store && is_real_resolvable_tool(name, ctx.skill_registry))) {
    log()->warn("Capability denied: tool not in allowed list tool_name={}", name);
    co_return call.mismatch(kNotInCapabilityList);
  }

  std::string summary = approval_summary(name, call.input);
  log()->info("Capability denial — requesting one-time \"Allow once\" approval tool_name={} agent_id={}", name,
              call.agent_text());
  emit_tool_grant_request(ctx.telemetry, name, call.tool_use_id, summary);
  if (ctx.observer) ctx.observer->grant_requested(call.tool_use_id, name, summary);
  std::string agent = call.agent_text();
  std::string tool = name;
  std::string use_id = call.tool_use_id;
  nlohmann::json request = approval_request_data(call.tool_use_id, call.input);
  auto decision = co_await ctx.kernel->request_tool_grant_approval(std::move(agent), std::move(tool), std::move(use_id),
                                                                   std::move(summary), std::move(request));
  if (!decision || !*decision) {
    if (!decision)
      log()->warn("Approval system error during one-time tool grant tool_name={} error={}", name, decision.error());
    else
      log()->warn("One-time tool grant denied or timed out — returning tool_patch_mismatch tool_name={}", name);
    emit_tool_grant_outcome(ctx.telemetry, name, call.tool_use_id, false);
    if (ctx.observer) ctx.observer->grant_decided(call.tool_use_id, name, false);
    tool_policy_counters().host_tool_allow_once_denied.fetch_add(1);
    co_return call.mismatch(kNotInCapabilityList);
  }
  const auto scope = **decision;
  log()->info("One-time tool grant approved — proceeding with execution tool_name={} scope={}", name,
              scope == types::ApprovalScope::SessionTurn ? "SessionTurn" : "OnceOnly");
  emit_tool_grant_outcome(ctx.telemetry, name, call.tool_use_id, true);
  if (ctx.observer) ctx.observer->grant_decided(call.tool_use_id, name, true);
  tool_policy_counters().host_tool_allow_once_granted.fetch_add(1);
  record_one_time_grant(*ctx.grant_store, name, call.tool_use_id, scope == types::ApprovalScope::SessionTurn);
  consume_one_time_grant_if_once(*ctx.grant_store, name);
  co_return std::nullopt;
}

// Step 6's extra checks of the command and fetch tools: nothing, or the refusal text.
std::optional<std::string> input_checks(const std::string& name, const nlohmann::json& input,
                                        const std::optional<types::ExecPolicy>& policy) {
  if (name == "shell_exec") {
    const std::string command = input_text_member(input, "command");
    const bool full = policy && policy->mode == types::ExecSecurityMode::Full;
    if (!full) {
      if (auto meta = contains_shell_metacharacters(command))
        return fmt::format(
            "shell_exec blocked: command contains {}. Shell metacharacters (pipes, redirects, etc.) require "
            "exec_policy.mode = 'full' in the agent manifest.",
            *meta);
    }
    if (policy) {
      if (auto reason = validate_command_allowlist(command, *policy))
        return fmt::format(
            "shell_exec blocked: {}. Current exec_policy.mode = '{}'. To allow shell commands, set "
            "exec_policy.mode = 'full' in the agent manifest or config.toml.",
            *reason, exec_mode_name(policy->mode));
    }
    if (!full) {
      if (auto violation = check_taint_shell_exec(command)) return "Taint violation: " + *violation;
    }
    return std::nullopt;
  }
  if (name == "web_fetch" || name == "browser_navigate") {
    if (auto violation = check_taint_net_fetch(input_text_member(input, "url")))
      return "Taint violation: " + *violation;
  }
  return std::nullopt;
}

// Step 7: the body's outcome as the call's answer, with the PLIX failure promotion.
types::ToolResult shaped_answer(const DispatchCall& call, const std::string& routed_name, ToolOutcome outcome) {
  if (!outcome) return call.refuse("Error: " + outcome.error());
  if (auto failure = plix_mcp_soft_failure_message(routed_name, *outcome)) {
    log()->debug("PLIX MCP tool reported ok: false in body — promoting to tool error tool_name={}", routed_name);
    return call.refuse(std::move(*failure));
  }
  return call.finish(std::move(*outcome), false);
}

}  // namespace

ToolPolicyCounters& tool_policy_counters() { return audit::planner_metrics::counters(); }

std::string approval_summary(std::string_view tool_name, const nlohmann::json& input) {
  const std::string text = base::compact_json(input);
  if (text.size() <= kApprovalSummaryInputBytes) return fmt::format("{}: {}", tool_name, text);
  const std::string_view kept = base::utf8::truncate(text, kApprovalSummaryInputBytes);
  return fmt::format("{}: {}… [input cut: {} of {} bytes not shown]", tool_name, kept, text.size() - kept.size(),
                     text.size());
}

std::optional<std::string> plix_mcp_soft_failure_message(std::string_view tool_name, std::string_view output) {
  return ::kestovan::runtime::mcp::mcp_plix_session::plix_mcp_soft_failure_message(tool_name, output);
}

boost::asio::awaitable<types::ToolResult> execute_tool_with_trajectory(std::string tool_use_id, std::string tool_name,
                                                                       const nlohmann::json& input,
                                                                       const DispatchContext& context) {
  const std::string name = types::normalize_tool_name(tool_name);
  const DispatchCall call{tool_use_id, name, input, context, std::chrono::steady_clock::now()};
  emit_tool_start(context.telemetry, tool_use_id, name, input);
  if (context.observer) context.observer->tool_started(tool_use_id, name, input);

  if (name == "shell_exec") {
    if (auto mcp_tool = direct_mcp_tool_from_shell_command(input)) {
      const std::string routed = *mcp_tool;
      if (context.allowed_tools && std::ranges::find(*context.allowed_tools, routed) == context.allowed_tools->end()) {
        log()->warn("Capability denied: auto-routed MCP tool not in allowed list tool={}", routed);
        tool_policy_counters().host_tool_patch_mismatch_denials.fetch_add(1);
        co_return call.refuse(tool_patch_mismatch_json(routed, kAutoRoutedNotAllowed));
      }
      log()->debug("Auto-routing shell_exec MCP command to MCP tool dispatch shell_command={} mcp_tool={}",
                   input_text_member(input, "command"), routed);
      auto refusal = co_await human_approval(call, routed, false);
      if (refusal) co_return call.refuse(std::move(*refusal));
      const nlohmann::json empty = nlohmann::json::object();
      ToolOutcome outcome = co_await dispatch_tool_by_name(builtin_routing_table(), routed, empty, context);
      // A PLIX tool reached this way fails as loudly as when called directly.
      co_return shaped_answer(call, routed, std::move(outcome));
    }
  }

  auto denied = co_await capability_check(call);
  if (denied) co_return std::move(*denied);
  auto refusal = co_await human_approval(call, name, true);
  if (refusal) co_return call.refuse(std::move(*refusal));

  log()->debug("Executing tool tool_name={}", name);
  if (auto blocked = input_checks(name, input, context.exec_policy)) co_return call.refuse(std::move(*blocked));
  ToolOutcome outcome = co_await dispatch_tool_by_name(builtin_routing_table(), name, input, context);
  co_return shaped_answer(call, name, std::move(outcome));
}

boost::asio::awaitable<types::ToolResult> execute_tool(std::string tool_use_id, std::string tool_name,
                                                       const nlohmann::json& input, DispatchContext context) {
  context.grant_store.reset();
  auto result = co_await execute_tool_with_trajectory(std::move(tool_use_id), std::move(tool_name), input, context);
  co_return result;
}

std::chrono::milliseconds ToolDispatcher::tool_execution_timeout(std::string_view tool) const {
  return tools::tool_execution_timeout(tool);
}

DispatchContext ToolDispatcher::dispatch_context(const agent_loop::ToolCallContext& context) const {
  DispatchContext ctx;
  ctx.kernel = context.kernel;
  ctx.allowed_tools = context.allowed_tools;
  if (!context.caller_agent_id.empty()) ctx.caller_agent_id = context.caller_agent_id;
  ctx.skill_registry = services_.skill_registry;
  ctx.mcp_connections = services_.mcp_connections;
  ctx.allowed_env_vars = context.allowed_env;
  ctx.allowed_env_values = context.allowed_env_values;
  ctx.workspace_root = context.workspace_root;
  if (!context.plix_library_root.empty()) ctx.plix_library_root = context.plix_library_root;
  ctx.exec_policy = context.exec_policy;
  ctx.docker_config = services_.docker_config;
  ctx.process_manager = services_.process_manager;
  ctx.script_runner = services_.script_runner;
  ctx.grant_store = context.one_time_grants;
  ctx.observer = services_.observer;
  ctx.trajectory_slot = context.trajectory_index;
  ctx.trajectory = context.trajectory;
  ctx.telemetry = context.telemetry;
  ctx.orchestration = context.orchestration;
  ctx.call_scope = context.call_scope;
  ctx.graph_memory = context.graph_memory;
  ctx.max_agent_call_depth = context.max_agent_call_depth;
  ctx.web_tools = services_.web_tools;
  ctx.media = services_.media;
  ctx.browser = services_.browser;
  if (!context.session_id.uuid().is_nil()) {
    ctx.session_key = context.session_id.to_string();
    ctx.chat_session_id = context.session_id;
  }
  return ctx;
}

boost::asio::awaitable<types::ToolResult> ToolDispatcher::execute(const types::ToolCall& call,
                                                                  const agent_loop::ToolCallContext& context) {
  const DispatchContext ctx = dispatch_context(context);
  std::string id = call.id;
  std::string name = call.name;
  auto result = co_await execute_tool_with_trajectory(std::move(id), std::move(name), call.input, ctx);
  co_return result;
}

}  // namespace kestovan::runtime::tools
