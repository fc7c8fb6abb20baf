#pragma once
// The dispatcher's view of a turn's skills: which names a skill provides, and running one
// through the skill executor. Tools of workspace and project skills (outside input) run only
// where the agent's exec policy would let shell_exec run their interpreter.

#include <optional>
#include <string>
#include <string_view>

#include "kestovan/kernel/skill_registry.hpp"
#include "kestovan/runtime/tools/tool_neighbours.hpp"
#include "kestovan/types/config/exec_policy.hpp"

namespace kestovan::kernel {

class SkillToolRunner : public runtime::tools::SkillRegistry {
 public:
  // `skills` must outlive the runner (the turn's snapshot).
  SkillToolRunner(const kernel::SkillRegistry& skills, std::optional<types::ExecPolicy> exec_policy)
      : skills_(skills), exec_policy_(std::move(exec_policy)) {}

  bool provides_tool(std::string_view tool_name) const override;
  boost::asio::awaitable<runtime::tools::ToolOutcome> run_tool(std::string tool_name,
                                                               const nlohmann::json& input) override;

  // The refusal of a tool of `skill` under the policy, or none when it may run.
  static std::optional<std::string> policy_refusal(const LoadedSkill& skill, std::string_view tool_name,
                                                   const std::optional<types::ExecPolicy>& policy);

 private:
  const kernel::SkillRegistry& skills_;
  std::optional<types::ExecPolicy> exec_policy_;
};

}  // namespace kestovan::kernel
