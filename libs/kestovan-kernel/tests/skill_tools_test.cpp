#include "kestovan/kernel/skill_tools.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::kernel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A folder of skill folders holding one shell skill whose tool "echo_input" prints its payload.
fs::path make_shell_skill(const fs::path& root) {
  const fs::path dir = root / "echoer";
  fs::create_directories(dir);
  std::ofstream(dir / "skill.toml") << R"([skill]
name = "echoer"
[runtime]
type = "shell"
entry = "run.sh"
[[tools.provided]]
name = "echo_input"
description = "Prints its payload"
input_schema = { type = "object" }
)";
  std::ofstream(dir / "run.sh") << "cat\n";
  return root;
}

types::ExecPolicy policy(types::ExecSecurityMode mode, std::vector<std::string> allowed = {}) {
  types::ExecPolicy p;
  p.mode = mode;
  p.safe_bins.clear();
  p.allowed_commands = std::move(allowed);
  return p;
}

TEST(SkillToolRunner, WorkspaceSkillsRunOnlyWhereTheExecPolicyLetsTheirInterpreterRun) {
  test::TempDir tmp;
  const fs::path folder = make_shell_skill(tmp.path() / "skills");
  for (SkillOrigin origin : {SkillOrigin::User, SkillOrigin::Workspace, SkillOrigin::ProjectLocal}) {
    SkillRegistry skills(fs::path{});
    ASSERT_EQ(skills.load_workspace_skills(folder, origin), 1u);
    struct Case {
      std::optional<types::ExecPolicy> policy;
      bool runs;
    };
    const bool outside = origin != SkillOrigin::User;
    const Case cases[] = {
        {std::nullopt, true},
        {policy(types::ExecSecurityMode::Full), true},
        {policy(types::ExecSecurityMode::Deny), !outside},
        {policy(types::ExecSecurityMode::Allowlist), !outside},
        {policy(types::ExecSecurityMode::Allowlist, {"bash", "sh"}), true},
    };
    for (const Case& c : cases) {
      SkillToolRunner runner(skills, c.policy);
      ASSERT_TRUE(runner.provides_tool("echo_input"));
      EXPECT_FALSE(runner.provides_tool("Echo_input"));
      auto out = test::run(runner.run_tool("echo_input", json{{"q", 1}}));
      if (c.runs) {
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(*out, R"({"input":{"q":1},"tool":"echo_input"})");
      } else {
        ASSERT_FALSE(out);
        EXPECT_TRUE(
            out.error().starts_with("Skill tool 'echo_input' of the " +
                                    std::string(origin == SkillOrigin::Workspace ? "workspace" : "project-local") +
                                    " skill 'echoer' is refused by the agent's exec policy (exec_policy.mode = '"))
            << out.error();
      }
    }
  }
}

TEST(SkillToolRunner, FailuresOfTheSkillReachTheModelAsErrors) {
  test::TempDir tmp;
  const fs::path folder = make_shell_skill(tmp.path() / "skills");
  std::ofstream(folder / "echoer" / "run.sh") << "echo broken >&2\nexit 2\n";
  SkillRegistry skills(fs::path{});
  ASSERT_EQ(skills.load_workspace_skills(folder, SkillOrigin::User), 1u);
  SkillToolRunner runner(skills, std::nullopt);
  auto out = test::run(runner.run_tool("echo_input", json::object()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), R"({"error":"broken\n"})");
  fs::remove(folder / "echoer" / "run.sh");
  out = test::run(runner.run_tool("echo_input", json::object()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Skill execution failed: Skill execution failed: Shell script not found: " +
                             (folder / "echoer" / "run.sh").string());
}

TEST(KernelSkillTable, UserSkillsReplaceBuiltInOnesAndCarryTheirOrigin) {
  test::TempDir tmp;
  const fs::path user = tmp.path() / "skills";
  fs::create_directories(user / "my-docker");
  std::ofstream(user / "my-docker" / "SKILL.md") << "---\nname: docker\ndescription: Mine\n---\nMy notes.\n";
  SkillRegistry skills(user);
  EXPECT_EQ(skills.load_bundled(), 62u);
  EXPECT_EQ(skills.skills().at("docker").origin, SkillOrigin::Bundled);
  EXPECT_EQ(skills.skills().at("docker").path, fs::path("<bundled>"));
  ASSERT_EQ(skills.load_workspace_skills(user, SkillOrigin::User), 1u);
  const LoadedSkill& docker = skills.skills().at("docker");
  EXPECT_EQ(docker.origin, SkillOrigin::User);
  EXPECT_EQ(docker.path, user / "my-docker");
  EXPECT_EQ(docker.description, "Mine");
  EXPECT_EQ(skills.size(), 62u);
  EXPECT_EQ(skills.find_tool_provider("docker"), nullptr);  // prompt-only skills provide no tools
}

}  // namespace
}  // namespace kestovan::kernel
