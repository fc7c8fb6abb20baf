#include "kestovan/runtime/tools/workspace_action_tools.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kestovan/base/blocking.hpp"
#include "kestovan/runtime/tools/script_run/script_run.hpp"
#include "kestovan/runtime/tools/workspace_action_contract.hpp"
#include "tools/path_rules.hpp"
#include "tools/tool_input.hpp"

namespace kestovan::runtime::tools {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string action_json_text(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string contract_path_text(const fs::path& root) { return detail::display_path(workspace_contract_path(root)); }

std::optional<std::vector<std::string>> action_input_strings(const json& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *it)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

std::optional<std::map<std::string, std::string>> action_input_string_map(const json& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end() || !it->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : it->items())
    if (v.is_string()) out.emplace(k, v.get<std::string>());
  return out;
}

std::optional<std::uint64_t> action_input_count(const json& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

json action_summaries(const WorkspaceContract& contract) {
  json out = json::array();
  for (const auto& [name, action] : contract.actions)
    out.push_back(base::to_json_value(WorkspaceActionSummary::of(name, action)));
  return out;
}

}  // namespace

boost::asio::awaitable<ToolOutcome> tool_workspace_actions_list(std::optional<fs::path> workspace_root) {
  if (!workspace_root) co_return std::unexpected(std::string("workspace_actions_list: workspace_root is required"));
  auto work = [root = std::move(*workspace_root)]() -> ToolOutcome {
    auto contract = load_workspace_contract(root);
    if (!contract) return std::unexpected(contract.error());
    json answer = {{"actions", action_summaries(*contract)},
                   {"contract_path", contract_path_text(root)},
                   {"workspace", detail::display_path(root)}};
    return action_json_text(answer);
  };
  ToolOutcome out = co_await detail::run_tool_blocking(std::move(work));
  co_return out;
}

boost::asio::awaitable<ToolOutcome> tool_workspace_action_set(const json& input,
                                                              std::optional<fs::path> workspace_root) {
  if (!workspace_root) co_return std::unexpected(std::string("workspace_action_set: workspace_root is required"));
  auto name = detail::input_string(input, "action");
  if (!name) co_return std::unexpected(std::string("workspace_action_set: missing required `action` parameter"));
  auto script = detail::input_string(input, "script");
  if (!script) co_return std::unexpected(std::string("workspace_action_set: missing required `script` parameter"));
  WorkspaceAction action;
  action.description = detail::input_string(input, "description");
  action.script = std::move(*script);
  action.args = action_input_strings(input, "args").value_or(std::vector<std::string>{});
  action.env = action_input_string_map(input, "env").value_or(std::map<std::string, std::string>{});
  action.cwd = detail::input_string(input, "cwd");
  action.language = detail::input_string(input, "language");
  action.mode = detail::input_string(input, "mode");
  action.timeout_seconds = action_input_count(input, "timeout_seconds");
  if (auto it = input.find("health_check"); it != input.end() && it->is_object()) {
    auto check = base::from_json_value<WorkspaceActionHealthCheck>(*it);
    if (!check)
      co_return std::unexpected("workspace_action_set: invalid health_check object: " + check.error().to_string());
    action.health_check = std::move(*check);
  }
  auto work = [root = std::move(*workspace_root), name = std::move(*name),
               action = std::move(action)]() -> ToolOutcome {
    auto contract = upsert_workspace_action(root, name, action);
    if (!contract) return std::unexpected(contract.error());
    json answer = {{"action", name},
                   {"actions", action_summaries(*contract)},
                   {"contract_path", contract_path_text(root)},
                   {"ok", true},
                   {"status", "updated"}};
    return action_json_text(answer);
  };
  ToolOutcome out = co_await detail::run_tool_blocking(std::move(work));
  co_return out;
}

boost::asio::awaitable<ToolOutcome> tool_workspace_action_delete(const json& input,
                                                                 std::optional<fs::path> workspace_root) {
  if (!workspace_root) co_return std::unexpected(std::string("workspace_action_delete: workspace_root is required"));
  auto name = detail::input_string(input, "action");
  if (!name) co_return std::unexpected(std::string("workspace_action_delete: missing required `action` parameter"));
  auto work = [root = std::move(*workspace_root), name = std::move(*name)]() -> ToolOutcome {
    auto removed_file = delete_workspace_action(root, name);
    if (!removed_file) return std::unexpected(removed_file.error());
    json answer = {{"action", name},
                   {"contract_path", contract_path_text(root)},
                   {"ok", true},
                   {"status", *removed_file ? "deleted_last_action_removed_contract" : "deleted"}};
    return action_json_text(answer);
  };
  ToolOutcome out = co_await detail::run_tool_blocking(std::move(work));
  co_return out;
}

boost::asio::awaitable<ToolOutcome> tool_workspace_action(const json& input, ScriptRunContext context,
                                                          std::shared_ptr<ScriptRunner> runner) {
  if (!context.workspace_root) co_return std::unexpected(std::string("workspace_action: workspace_root is required"));
  auto name = detail::input_string(input, "action");
  if (!name) co_return std::unexpected(std::string("workspace_action: missing required `action` parameter"));
  WorkspaceActionOverrides overrides;
  overrides.extra_args = action_input_strings(input, "args");
  overrides.env = action_input_string_map(input, "env");
  overrides.mode = detail::input_string(input, "mode");
  overrides.timeout_seconds = action_input_count(input, "timeout_seconds");
  if (!overrides.timeout_seconds) overrides.timeout_seconds = action_input_count(input, "timeout_secs");
  fs::path root = *context.workspace_root;
  ToolOutcome out = co_await execute_workspace_action_direct(std::move(root), std::move(*name), std::move(overrides),
                                                             std::move(context), std::move(runner));
  co_return out;
}

boost::asio::awaitable<ToolOutcome> execute_workspace_action_direct(fs::path workspace_root, std::string action_name,
                                                                    WorkspaceActionOverrides overrides,
                                                                    ScriptRunContext context,
                                                                    std::shared_ptr<ScriptRunner> runner) {
  auto load = [root = workspace_root] { return load_workspace_contract(root); };
  auto loaded = co_await base::run_blocking(std::move(load));
  if (!loaded) co_return std::unexpected(loaded.error().message);
  if (!*loaded) co_return std::unexpected(loaded->error());
  const WorkspaceContract& contract = **loaded;
  auto found = contract.actions.find(action_name);
  if (found == contract.actions.end())
    co_return std::unexpected(fmt::format("workspace_action: action `{}` not found in kestovan.toml", action_name));
  const WorkspaceAction& action = found->second;

  std::vector<std::string> args = action.args;
  if (overrides.extra_args) args.insert(args.end(), overrides.extra_args->begin(), overrides.extra_args->end());
  std::map<std::string, std::string> env = action.env;
  if (overrides.env)
    for (const auto& [k, v] : *overrides.env) env[k] = v;

  json run_input = {{"script", action.script}};
  if (!args.empty()) run_input["args"] = args;
  if (!env.empty()) run_input["env"] = env;
  if (action.cwd) run_input["cwd"] = *action.cwd;
  if (action.language) run_input["language"] = *action.language;
  if (action.health_check) {
    const auto& hc = *action.health_check;
    run_input["health_check"] = {{"url", hc.url},
                                 {"timeout_seconds", hc.timeout_seconds ? json(*hc.timeout_seconds) : json(nullptr)},
                                 {"expect_status", hc.expect_status ? json(*hc.expect_status) : json(nullptr)}};
  }
  run_input["mode"] = overrides.mode ? *overrides.mode : action.mode.value_or("oneshot");
  if (auto timeout = overrides.timeout_seconds ? overrides.timeout_seconds : action.timeout_seconds)
    run_input["timeout_seconds"] = *timeout;

  if (!runner) runner = script_runner_service();
  ToolOutcome ran = co_await runner->run(run_input, context);
  if (!ran) co_return ran;
  json answer = json::parse(*ran, nullptr, false);
  // An answer that is not a JSON object is carried whole under "raw".
  if (answer.is_discarded() || !answer.is_object()) answer = json{{"raw", *ran}};
  answer["workspace_action"] = {{"contract_path", contract_path_text(workspace_root)}, {"name", action_name}};
  co_return action_json_text(answer);
}

}  // namespace kestovan::runtime::tools
