#include "kestovan/types/config/exec_policy.hpp"

#include <gtest/gtest.h>

namespace kestovan::types {
namespace {

using base::Value;

TEST(ExecPolicyTest, DefaultPolicy) {
  ExecPolicy p;
  EXPECT_EQ(p.mode, ExecSecurityMode::Full);
  ASSERT_EQ(p.safe_bins.size(), 51u);
  EXPECT_EQ(p.safe_bins.front(), "sleep");
  EXPECT_EQ(p.safe_bins[21], "rg");
  EXPECT_EQ(p.safe_bins.back(), "mktemp");
  EXPECT_TRUE(p.allowed_commands.empty());
  EXPECT_EQ(p.timeout_secs, 60u);
  EXPECT_EQ(p.max_output_bytes, 524288u);
  EXPECT_EQ(p.no_output_timeout_secs, 30u);
  EXPECT_EQ(p.shell_path_guard, ShellPathGuardMode::Enforce);
  EXPECT_EQ(p.shell_pid_guard, ShellPidGuardMode::Enforce);
  EXPECT_TRUE(p.extra_allowed_path_prefixes.empty());
}

TEST(ExecPolicyTest, TableWithOnlyModeKeepsEveryOtherDefault) {
  auto p = base::from_toml<ExecPolicy>("mode = \"allowlist\"\nunknown_key = 3\n");
  ASSERT_TRUE(p) << p.error().to_string();
  ExecPolicy expected;
  expected.mode = ExecSecurityMode::Allowlist;
  EXPECT_EQ(*p, expected);

  auto empty_bins = base::from_toml<ExecPolicy>("safe_bins = []\n");
  ASSERT_TRUE(empty_bins);
  EXPECT_TRUE(empty_bins->safe_bins.empty());  // defaults are not merged back in
}

TEST(ExecPolicyTest, ModeNamesAreExactWithAliases) {
  struct Case {
    std::string text;
    std::optional<ExecSecurityMode> mode;
  };
  for (const auto& c : std::vector<Case>{
           {"deny", ExecSecurityMode::Deny},
           {"none", ExecSecurityMode::Deny},
           {"disabled", ExecSecurityMode::Deny},
           {"allowlist", ExecSecurityMode::Allowlist},
           {"restricted", ExecSecurityMode::Allowlist},
           {"allow", ExecSecurityMode::Full},
           {"all", ExecSecurityMode::Full},
           {"unrestricted", ExecSecurityMode::Full},
           {"full", ExecSecurityMode::Full},
           {"Full", std::nullopt},
           {" full", std::nullopt},
       }) {
    auto p = base::from_toml<ExecPolicy>("mode = \"" + c.text + "\"\n");
    if (c.mode) {
      ASSERT_TRUE(p) << c.text;
      EXPECT_EQ(p->mode, *c.mode) << c.text;
    } else {
      ASSERT_FALSE(p) << c.text;
      EXPECT_EQ(p.error().message, "unknown variant `" + c.text +
                                       "`, expected one of `deny`, `disabled`, `none`, `allowlist`, "
                                       "`restricted`, `all`, `allow`, `full`, `unrestricted`");
      EXPECT_EQ(p.error().key_path(), "mode");
    }
  }
}

TEST(ExecPolicyTest, GuardNamesAndTypeErrors) {
  auto path = base::from_toml<ExecPolicy>("shell_path_guard = \"strict\"\n");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message, "unknown variant `strict`, expected one of `off`, `warn`, `enforce`");
  auto pid = base::from_toml<ExecPolicy>("shell_pid_guard = \"warn\"\n");
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().message, "unknown variant `warn`, expected `off` or `enforce`");
  auto neg = base::from_toml<ExecPolicy>("timeout_secs = -1\n");
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().key_path(), "timeout_secs");
  auto str = base::from_value<ExecPolicy>(Value::from_string("full"));
  ASSERT_FALSE(str);
  EXPECT_EQ(str.error().message, "invalid type: string \"full\", expected struct ExecPolicy");
}

TEST(ExecPolicyTest, WritesAllNineFieldsInOrderAndRoundTrips) {
  ExecPolicy p;
  p.mode = ExecSecurityMode::Allowlist;
  p.allowed_commands = {"git", "make"};
  p.shell_path_guard = ShellPathGuardMode::Warn;
  p.shell_pid_guard = ShellPidGuardMode::Off;
  p.extra_allowed_path_prefixes = {"/srv/data"};

  Value v = base::to_value(p, base::Format::MsgPack);
  ASSERT_EQ(v.entries.size(), 9u);
  const char* names[] = {"mode",
                         "safe_bins",
                         "allowed_commands",
                         "timeout_secs",
                         "max_output_bytes",
                         "no_output_timeout_secs",
                         "shell_path_guard",
                         "shell_pid_guard",
                         "extra_allowed_path_prefixes"};
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(v.entries[i].first.text, names[i]);
  EXPECT_EQ(v.entries[0].second.text, "allowlist");

  EXPECT_EQ(base::from_msgpack<ExecPolicy>(base::to_msgpack(p)).value(), p);
  auto toml = base::to_toml(p);
  ASSERT_TRUE(toml);
  EXPECT_NE(toml->find("shell_path_guard = \"warn\""), std::string::npos);
  EXPECT_EQ(base::from_toml<ExecPolicy>(*toml).value(), p);
}

TEST(ExecPolicyTest, MessagePackPositionalAndByteKeys) {
  Value arr = Value::array();
  arr.push(Value::from_bytes("deny"));
  arr.push(Value::array());
  auto positional = base::from_value<ExecPolicy>(arr);
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(positional->mode, ExecSecurityMode::Deny);
  EXPECT_TRUE(positional->safe_bins.empty());
  EXPECT_EQ(positional->timeout_secs, 60u);

  Value m = Value::map();
  m.entries.emplace_back(Value::from_bytes("timeout_secs"), Value::from_uint(5));
  m.entries.emplace_back(Value::from_uint(5), Value::from_uint(7));
  auto keyed = base::from_value<ExecPolicy>(m);
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->timeout_secs, 5u);
  EXPECT_EQ(keyed->no_output_timeout_secs, 7u);

  Value bad_bytes = Value::map();
  bad_bytes.entries.emplace_back(Value::from_string("shell_pid_guard"), Value::from_bytes("of\xff"));
  auto bad = base::from_value<ExecPolicy>(bad_bytes);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unknown variant `of\uFFFD`, expected `off` or `enforce`");
}

TEST(ExecPolicyTest, EqualityComparesListsInOrder) {
  ExecPolicy a, b;
  EXPECT_EQ(a, b);
  std::swap(b.safe_bins[0], b.safe_bins[1]);
  EXPECT_NE(a, b);
  EXPECT_EQ(debug_name(ExecSecurityMode::Allowlist), "Allowlist");
  EXPECT_EQ(debug_name(ShellPathGuardMode::Warn), "Warn");
}

}  // namespace
}  // namespace kestovan::types
