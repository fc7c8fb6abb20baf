#include "kestovan/kernel/skill_tools.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kestovan/base/json_text.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/runtime/tools/subprocess_sandbox.hpp"
#include "kestovan/skills/loader.hpp"

namespace kestovan::kernel {

namespace {

std::string_view origin_label(SkillOrigin origin) {
  return origin == SkillOrigin::ProjectLocal ? "project-local" : "workspace";
}

}  // namespace

bool SkillToolRunner::provides_tool(std::string_view tool_name) const {
  return skills_.find_tool_provider(tool_name) != nullptr;
}

std::optional<std::string> SkillToolRunner::policy_refusal(const LoadedSkill& skill, std::string_view tool_name,
                                                           const std::optional<types::ExecPolicy>& policy) {
  if (!policy || (skill.origin != SkillOrigin::Workspace && skill.origin != SkillOrigin::ProjectLocal))
    return std::nullopt;
  const skills::SkillRuntime runtime = skill.manifest.runtime.type;
  std::string interpreter;
  switch (runtime) {
    case skills::SkillRuntime::Python:
      interpreter = "python3";
      break;
    case skills::SkillRuntime::Node:
      interpreter = "node";
      break;
    case skills::SkillRuntime::Shell:
      interpreter = skills::loader::find_shell().value_or("sh");
      break;
    default:
      return std::nullopt;  // nothing is started
  }
  auto reason = runtime::tools::validate_command_allowlist(interpreter, *policy);
  if (!reason) return std::nullopt;
  return fmt::format(
      "Skill tool '{}' of the {} skill '{}' is refused by the agent's exec policy (exec_policy.mode = '{}'): {}",
      tool_name, origin_label(skill.origin), skill.name, types::debug_name(policy->mode), *reason);
}

boost::asio::awaitable<runtime::tools::ToolOutcome> SkillToolRunner::run_tool(std::string tool_name,
                                                                              const nlohmann::json& input_ref) {
  const nlohmann::json input = input_ref;
  const LoadedSkill* found = skills_.find_tool_provider(tool_name);
  if (!found) co_return std::unexpected(fmt::format("Unknown tool: {}", tool_name));
  // Copies: the snapshot may be read by other calls of the turn meanwhile, never changed.
  const skills::SkillManifest manifest = found->manifest;
  const std::filesystem::path dir = found->path;
  if (auto refusal = policy_refusal(*found, tool_name, exec_policy_)) {
    base::logger("kernel")->warn("Skill tool refused by exec policy tool={} skill={}", tool_name, found->name);
    co_return std::unexpected(std::move(*refusal));
  }
  auto result = co_await skills::loader::execute_skill_tool(manifest, dir, tool_name, input);
  if (!result) co_return std::unexpected(fmt::format("Skill execution failed: {}", result.error().to_string()));
  std::string text = base::compact_json(result->output);
  if (result->is_error) co_return std::unexpected(std::move(text));
  co_return text;
}

}  // namespace kestovan::kernel
