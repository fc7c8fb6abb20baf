// The routing table of the built-in tool names. Each family below registers its bodies; adding
// a family is one registration function and one line in kFamilies.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kestovan/runtime/tools/apply_patch.hpp"
#include "kestovan/runtime/tools/docker_exec.hpp"
#include "kestovan/runtime/tools/document_tools.hpp"
#include "kestovan/runtime/tools/file_tools.hpp"
#include "kestovan/runtime/tools/github_subtree.hpp"
#include "kestovan/runtime/tools/orchestration/orchestration_tools.hpp"
#include "kestovan/runtime/tools/process_tools.hpp"
#include "kestovan/runtime/tools/script_run/script_detect.hpp"
#include "kestovan/runtime/tools/script_run/script_run.hpp"
#include "kestovan/runtime/tools/script_runner.hpp"
#include "kestovan/runtime/tools/shell_exec.hpp"
#include "kestovan/runtime/tools/tool_dispatch.hpp"
#include "kestovan/runtime/tools/workspace_action_tools.hpp"
#include "kestovan/types/tool_compat.hpp"
#include "runtime_log.hpp"
#include "tools/service_tool_support.hpp"
#include "tools/web_media_families.hpp"

namespace kestovan::runtime::tools {

namespace {

using boost::asio::awaitable;
using nlohmann::json;

std::vector<std::string> env_names(const DispatchContext& c) {
  return c.allowed_env_vars.value_or(std::vector<std::string>{});
}

ScriptRunContext script_context(const DispatchContext& c) {
  return ScriptRunContext{.allowed_env_names = env_names(c),
                          .allowed_env_values = c.allowed_env_values,
                          .workspace_root = c.workspace_root,
                          .library_dir = c.plix_library_root,
                          .agent_id = c.caller_agent_id,
                          .process_manager = c.process_manager,
                          .exec_policy = c.exec_policy};
}

ProcessToolContext process_context(const DispatchContext& c) {
  return ProcessToolContext{.process_manager = c.process_manager,
                            .agent_id = c.caller_agent_id,
                            .exec_policy = c.exec_policy,
                            .allowed_env_names = env_names(c),
                            .allowed_env_values = c.allowed_env_values};
}

// ---- command execution and process tools ----
awaitable<ToolOutcome> route_shell_exec(const json& input, const DispatchContext& c) {
  ShellExecContext shell{.agent_id = c.caller_agent_id,
                         .workspace_root = c.workspace_root,
                         .library_dir = c.plix_library_root,
                         .allowed_env_names = env_names(c),
                         .allowed_env_values = c.allowed_env_values,
                         .exec_policy = c.exec_policy,
                         .process_manager = c.process_manager,
                         .kernel = c.kernel};
  json body_input = input;
  auto outcome = co_await tool_shell_exec(std::move(body_input), std::move(shell));
  co_return outcome;
}

awaitable<ToolOutcome> route_docker_exec(const json& input, const DispatchContext& c) {
  DockerExecContext docker{
      .config = c.docker_config, .workspace_root = c.workspace_root, .agent_id = c.caller_agent_id};
  json body_input = input;
  auto outcome = co_await tool_docker_exec(std::move(body_input), std::move(docker));
  co_return outcome;
}

template <awaitable<ToolOutcome> (*Body)(json, ProcessToolContext)>
awaitable<ToolOutcome> route_process(const json& input, const DispatchContext& c) {
  json body_input = input;
  auto outcome = co_await Body(std::move(body_input), process_context(c));
  co_return outcome;
}

awaitable<ToolOutcome> route_process_list(const json&, const DispatchContext& c) {
  auto outcome = co_await tool_process_list(process_context(c));
  co_return outcome;
}

void register_command_tools(ToolRoutingTable& table) {
  table.add("shell_exec", &route_shell_exec);
  table.add("docker_exec", &route_docker_exec);
  table.add("process_start", &route_process<&tool_process_start>);
  table.add("process_poll", &route_process<&tool_process_poll>);
  table.add("process_write", &route_process<&tool_process_write>);
  table.add("process_kill", &route_process<&tool_process_kill>);
  table.add("process_list", &route_process_list);
}

// ---- file, patch and workspace tools ----
awaitable<ToolOutcome> route_file_read(const json& input, const DispatchContext& c) {
  auto outcome = co_await tool_file_read(input, c.workspace_root, c.plix_library_root);
  co_return outcome;
}
awaitable<ToolOutcome> route_file_write(const json& input, const DispatchContext& c) {
  auto outcome = co_await tool_file_write(input, c.workspace_root);
  co_return outcome;
}
awaitable<ToolOutcome> route_file_list(const json& input, const DispatchContext& c) {
  auto outcome = co_await tool_file_list(input, c.workspace_root, c.plix_library_root);
  co_return outcome;
}
awaitable<ToolOutcome> route_apply_patch(const json& input, const DispatchContext& c) {
  auto outcome = co_await tool_apply_patch(input, c.workspace_root);
  co_return outcome;
}
awaitable<ToolOutcome> route_workspace_actions_list(const json&, const DispatchContext& c) {
  auto outcome = co_await tool_workspace_actions_list(c.workspace_root);
  co_return outcome;
}
awaitable<ToolOutcome> route_workspace_action_set(const json& input, const DispatchContext& c) {
  auto outcome = co_await tool_workspace_action_set(input, c.workspace_root);
  co_return outcome;
}
awaitable<ToolOutcome> route_workspace_action_delete(const json& input, const DispatchContext& c) {
  auto outcome = co_await tool_workspace_action_delete(input, c.workspace_root);
  co_return outcome;
}
awaitable<ToolOutcome> route_workspace_action(const json& input, const DispatchContext& c) {
  auto runner = c.script_runner;
  auto outcome = co_await tool_workspace_action(input, script_context(c), std::move(runner));
  co_return outcome;
}

void register_file_tools(ToolRoutingTable& table) {
  table.add("file_read", &route_file_read);
  table.add("file_write", &route_file_write);
  table.add("file_list", &route_file_list);
  table.add("apply_patch", &route_apply_patch);
  table.add("workspace_actions_list", &route_workspace_actions_list);
  table.add("workspace_action_set", &route_workspace_action_set);
  table.add("workspace_action_delete", &route_workspace_action_delete);
  table.add("workspace_action", &route_workspace_action);
}

// ---- script runner tools ----
awaitable<ToolOutcome> route_script_run(const json& input, const DispatchContext& c) {
  auto outcome = co_await tool_script_run(input, script_context(c));
  co_return outcome;
}
awaitable<ToolOutcome> route_script_detect(const json& input, const DispatchContext& c) {
  auto outcome = co_await tool_script_detect(input, c.workspace_root);
  co_return outcome;
}

void register_script_tools(ToolRoutingTable& table) {
  table.add("script_run", &route_script_run);
  table.add("script_detect", &route_script_detect);
}

// ---- agent orchestration tools ----
OrchestrationCall orchestration_call(const DispatchContext& c) {
  return OrchestrationCall{.kernel = c.kernel,
                           .caller_agent_id = c.caller_agent_id,
                           .holder = c.orchestration,
                           .scope = c.call_scope,
                           .max_depth = c.max_agent_call_depth,
                           .graph_memory = c.graph_memory};
}

template <awaitable<ToolOutcome> (*Body)(json, OrchestrationCall)>
awaitable<ToolOutcome> route_orchestration(const json& input, const DispatchContext& c) {
  json body_input = input;
  auto outcome = co_await Body(std::move(body_input), orchestration_call(c));
  co_return outcome;
}

template <ToolOutcome (*Body)(const json&, const OrchestrationCall&)>
awaitable<ToolOutcome> route_orchestration_now(const json& input, const DispatchContext& c) {
  co_return Body(input, orchestration_call(c));
}

template <ToolOutcome (*Body)(const OrchestrationCall&)>
awaitable<ToolOutcome> route_orchestration_plain(const json&, const DispatchContext& c) {
  co_return Body(orchestration_call(c));
}

awaitable<ToolOutcome> route_shared_merge(const json& input, const DispatchContext& c) {
  co_return tool_orchestration_shared_merge(input, c.orchestration);
}

awaitable<ToolOutcome> route_hermes_status(const json&, const DispatchContext&) { co_return tool_hermes_a2a_status(); }
awaitable<ToolOutcome> route_discover_hermes(const json&, const DispatchContext&) {
  auto outcome = co_await tool_a2a_discover_hermes();
  co_return outcome;
}

void register_orchestration_tools(ToolRoutingTable& table) {
  table.add("agent_send", &route_orchestration<&tool_agent_send>);
  table.add("agent_spawn", &route_orchestration<&tool_agent_spawn>);
  table.add("agent_kill", &route_orchestration_now<&tool_agent_kill>);
  table.add("agent_list", &route_orchestration_plain<&tool_agent_list>);
  table.add("agent_find", &route_orchestration_now<&tool_agent_find>);
  table.add("agent_find_capabilities", &route_orchestration_now<&tool_agent_find_capabilities>);
  table.add("orchestration_shared_merge", &route_shared_merge);
  table.add("agent_delegate", &route_orchestration<&tool_agent_delegate>);
  table.add("agent_pool_list", &route_orchestration_plain<&tool_agent_pool_list>);
  table.add("agent_pool_spawn", &route_orchestration<&tool_agent_pool_spawn>);
  table.add("agent_supervise", &route_orchestration<&tool_agent_supervise>);
  table.add("agent_map_reduce", &route_orchestration<&tool_agent_map_reduce>);
  table.add("agent_coordinate", &route_orchestration<&tool_agent_coordinate>);
  table.add("a2a_discover", &route_orchestration<&tool_a2a_discover>);
  table.add("a2a_send", &route_orchestration<&tool_a2a_send>);
  table.add("a2a_send_hermes", &route_orchestration<&tool_a2a_send_hermes>);
  table.add("hermes_a2a_status", &route_hermes_status);
  table.add("a2a_discover_hermes", &route_discover_hermes);
}

// ---- MCP ----
awaitable<ToolOutcome> route_mcp_resource_read(const json& input, const DispatchContext& c) {
  auto connections = c.mcp_connections;
  auto outcome = co_await tool_mcp_resource_read(input, std::move(connections));
  co_return outcome;
}

void register_mcp_tools(ToolRoutingTable& table) { table.add("mcp_resource_read", &route_mcp_resource_read); }

constexpr void (*kFamilies[])(ToolRoutingTable&) = {
    &register_command_tools,       &register_file_tools, &register_mcp_tools,   &register_script_tools,
    &register_orchestration_tools, &register_web_tools,  &register_media_tools,
    // schedules, cron, the task queue, shared memory, knowledge, events, hands, e-mail, channels
    &register_schedule_tools, &register_task_queue_tools, &register_shared_memory_tools, &register_knowledge_tools,
    &register_event_time_tools, &register_hand_tools, &register_email_tools, &register_channel_tools,
    // repository mirror
    &github_subtree::register_tools,
    // the browser
    &register_browser_tools,
    // documents and spreadsheets
    &register_document_tools,
};

ToolRoutingTable build_builtin_table() {
  ToolRoutingTable table;
  for (auto* family : kFamilies) family(table);
  return table;
}

}  // namespace

void ToolRoutingTable::add(std::string name, ToolBody body) {
  bodies_.insert_or_assign(std::move(name), std::move(body));
}

const ToolBody* ToolRoutingTable::find(std::string_view name) const {
  auto it = bodies_.find(name);
  return it == bodies_.end() ? nullptr : &it->second;
}

const ToolRoutingTable& builtin_routing_table() {
  static const ToolRoutingTable table = build_builtin_table();
  return table;
}

awaitable<ToolOutcome> dispatch_tool_by_name(const ToolRoutingTable& table, std::string name, const json& input,
                                             const DispatchContext& context) {
  if (const ToolBody* body = table.find(name)) {
    auto outcome = co_await (*body)(input, context);
    co_return outcome;
  }
  // A fixed name of a family this build lacks is said so; an MCP server or skill of the same
  // name must not answer in its place.
  if (types::is_known_duskwell_tool(name))
    co_return std::unexpected(fmt::format("Tool '{}' is not available in this build", name));
  if (name.size() >= 4 && name.starts_with("mcp_")) {
    auto connections = context.mcp_connections;
    auto session = context.chat_session_id;
    auto outcome = co_await dispatch_mcp_tool_by_name(std::move(name), input, std::move(connections), session);
    co_return outcome;
  }
  if (context.skill_registry && context.skill_registry->provides_tool(name)) {
    log()->debug("Dispatching to skill tool={}", name);
    auto outcome = co_await context.skill_registry->run_tool(std::move(name), input);
    co_return outcome;
  }
  co_return std::unexpected(fmt::format("Unknown tool: {}", name));
}

}  // namespace kestovan::runtime::tools
