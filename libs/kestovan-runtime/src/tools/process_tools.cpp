#include "kestovan/runtime/tools/process_tools.hpp"

#include <nlohmann/json.hpp>

#include "kestovan/runtime/tools/process_manager.hpp"
#include "kestovan/runtime/tools/subprocess_sandbox.hpp"

namespace kestovan::runtime::tools {

namespace {

using nlohmann::json;

std::string owner_of(const ProcessToolContext& ctx) { return ctx.agent_id.value_or("default"); }

std::optional<std::string> string_member(const json& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

ToolOutcome no_manager() { return std::unexpected(std::string("Process manager not available")); }

std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Answers are built outside the coroutine bodies: g++ 12 mishandles braced lists inside them.
std::string started_answer(const std::string& id) { return compact(json{{"process_id", id}, {"status", "started"}}); }

std::string poll_answer(const ProcessOutput& output) {
  return compact(json{{"stderr", output.stderr_lines}, {"stdout", output.stdout_lines}});
}

std::string list_answer(const std::vector<ProcessInfo>& rows) {
  json out = json::array();
  for (const auto& p : rows)
    out.push_back({{"alive", p.alive}, {"command", p.command}, {"id", p.id}, {"uptime_secs", p.uptime_secs}});
  return compact(out);
}

// The start request from the tool's input: string arguments and environment values only.
ProcessStart start_request(const json& input, std::string owner, std::string command) {
  ProcessStart request;
  request.agent_id = std::move(owner);
  request.command = std::move(command);
  if (input.is_object()) {
    if (auto it = input.find("args"); it != input.end() && it->is_array())
      for (const auto& a : *it)
        if (a.is_string()) request.args.push_back(a.get<std::string>());
    if (auto it = input.find("env"); it != input.end() && it->is_object()) {
      request.env.emplace();
      for (const auto& [k, v] : it->items())
        if (v.is_string()) (*request.env)[k] = v.get<std::string>();
    }
  }
  request.cwd = string_member(input, "cwd");
  return request;
}

}  // namespace

boost::asio::awaitable<ToolOutcome> tool_process_start(json input, ProcessToolContext ctx) {
  if (!ctx.process_manager) co_return no_manager();
  auto command = string_member(input, "command");
  if (!command) co_return std::unexpected(std::string("Missing 'command' parameter"));
  ProcessStart request = start_request(input, owner_of(ctx), *command);
  if (ctx.exec_policy) {
    std::vector<std::string> argv{request.command};
    argv.insert(argv.end(), request.args.begin(), request.args.end());
    if (auto refusal = validate_argv_allowlist(argv, *ctx.exec_policy)) co_return std::unexpected(*refusal);
  }
  request.allowed_env_names = ctx.allowed_env_names;
  request.allowed_env_values = ctx.allowed_env_values;
  auto id = co_await ctx.process_manager->start(std::move(request));
  if (!id) co_return std::unexpected(id.error());
  co_return started_answer(*id);
}

boost::asio::awaitable<ToolOutcome> tool_process_poll(json input, ProcessToolContext ctx) {
  if (!ctx.process_manager) co_return no_manager();
  auto id = string_member(input, "process_id");
  if (!id) co_return std::unexpected(std::string("Missing 'process_id' parameter"));
  if (auto owned = ctx.process_manager->ensure_agent_owns(*id, owner_of(ctx)); !owned)
    co_return std::unexpected(owned.error());
  auto output = co_await ctx.process_manager->read(*id);
  if (!output) co_return std::unexpected(output.error());
  co_return poll_answer(*output);
}

boost::asio::awaitable<ToolOutcome> tool_process_write(json input, ProcessToolContext ctx) {
  if (!ctx.process_manager) co_return no_manager();
  auto id = string_member(input, "process_id");
  if (!id) co_return std::unexpected(std::string("Missing 'process_id' parameter"));
  auto data = string_member(input, "data");
  if (!data) co_return std::unexpected(std::string("Missing 'data' parameter"));
  if (data->empty() || data->back() != '\n') data->push_back('\n');
  auto written = co_await ctx.process_manager->write_for_agent(*id, owner_of(ctx), std::move(*data));
  if (!written) co_return std::unexpected(written.error());
  co_return std::string(R"({"status": "written"})");
}

boost::asio::awaitable<ToolOutcome> tool_process_kill(json input, ProcessToolContext ctx) {
  if (!ctx.process_manager) co_return no_manager();
  auto id = string_member(input, "process_id");
  if (!id) co_return std::unexpected(std::string("Missing 'process_id' parameter"));
  auto killed = co_await ctx.process_manager->kill_for_agent(*id, owner_of(ctx));
  if (!killed) co_return std::unexpected(killed.error());
  co_return std::string(R"({"status": "killed"})");
}

boost::asio::awaitable<ToolOutcome> tool_process_list(ProcessToolContext ctx) {
  if (!ctx.process_manager) co_return no_manager();
  co_return list_answer(ctx.process_manager->list(owner_of(ctx)));
}

}  // namespace kestovan::runtime::tools
