#include <gtest/gtest.h>

#include "kestovan/types/config/kernel_config.hpp"
#include "support/temp_dir.hpp"
#include "support/values.hpp"

namespace kestovan::types {
namespace {

using SecurityGuardsTest = kestovan::test::TempHomeTest;

KernelConfig load(std::string_view toml) {
  KernelConfig c = kestovan::test::read_toml<KernelConfig>(toml);
  c.apply_security_shell_guard_overrides();
  return c;
}

TEST_F(SecurityGuardsTest, SecurityGuardsWinAndPrefixesAppendNewNonEmptyEntries) {
  KernelConfig c = load(R"(
[exec_policy]
shell_path_guard = "enforce"
shell_pid_guard = "off"
extra_allowed_path_prefixes = ["/a", "/b"]
[security]
shell_path_guard = "off"
extra_allowed_path_prefixes = ["/b", "", "/c", "/c", "/c/"]
unknown = 1
)");
  EXPECT_EQ(c.exec_policy.shell_path_guard, ShellPathGuardMode::Off);
  EXPECT_EQ(c.exec_policy.shell_pid_guard, ShellPidGuardMode::Off);  // not set in security: kept
  EXPECT_EQ(c.exec_policy.extra_allowed_path_prefixes, (std::vector<std::string>{"/a", "/b", "/c", "/c/"}));
  EXPECT_EQ(c.security.extra_allowed_path_prefixes.size(), 5u);  // security itself unchanged
}

TEST_F(SecurityGuardsTest, NoSecurityTableLeavesPolicyAlone) {
  KernelConfig c = load("[exec_policy]\nextra_allowed_path_prefixes = [\"\", \"/x\", \"/x\"]");
  EXPECT_EQ(c.security, SecurityShellGuards{});
  EXPECT_EQ(c.exec_policy.shell_pid_guard, ShellPidGuardMode::Enforce);
  EXPECT_EQ(c.exec_policy.extra_allowed_path_prefixes, (std::vector<std::string>{"", "/x", "/x"}));
}

TEST_F(SecurityGuardsTest, ExecPolicyTableReadsWithDefaultsAndExactNames) {
  KernelConfig c = load("[exec_policy]\nmode = \"restricted\"\nsafe_bins = []");
  EXPECT_EQ(c.exec_policy.mode, ExecSecurityMode::Allowlist);
  EXPECT_TRUE(c.exec_policy.safe_bins.empty());
  EXPECT_EQ(c.exec_policy.timeout_secs, 60u);
  EXPECT_EQ(load("[exec_policy]\nmode = \"allow\"").exec_policy.mode, ExecSecurityMode::Full);
  EXPECT_EQ(load("[exec_policy]\nmode = \"none\"").exec_policy.mode, ExecSecurityMode::Deny);
  EXPECT_FALSE(kernel_config_from_toml("[exec_policy]\nmode = \" full\"").has_value());
}

}  // namespace
}  // namespace kestovan::types
