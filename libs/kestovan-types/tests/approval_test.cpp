#include "kestovan/types/approval.hpp"

#include <gtest/gtest.h>

namespace base = kestovan::base;
namespace kt = kestovan::types;
using kt::ApprovalPolicy;

namespace {

// The section as it sits under `[approval]` in config.toml.
std::expected<ApprovalPolicy, base::DecodeError> read_section(const std::string& body) {
  auto doc = base::parse_toml("[approval]\n" + body);
  if (!doc) return std::unexpected(base::from_parse_error(doc.error()));
  const base::Value* section = doc->find("approval");
  return base::from_value<ApprovalPolicy>(*section);
}

TEST(ApprovalPolicyTest, TomlReading) {
  struct Case {
    std::string body;
    std::vector<std::string> require;
    std::string error;
  };
  const Case cases[] = {
      {"", {"shell_exec"}, ""},
      {"require_approval = true", {"shell_exec"}, ""},
      {"require_approval = false", {}, ""},
      {"require_approval = [\"a\", \"b\", \"a\"]", {"a", "b", "a"}, ""},
      {"unknown = 1\ntimeout_secs = 30", {"shell_exec"}, ""},
      {"require_approval = \"shell_exec\"",
       {},
       "invalid type: string \"shell_exec\", expected a list of tool names or a boolean"},
      {"require_approval = 5", {}, "invalid type: integer `5`, expected a list of tool names or a boolean"},
      {"require_approval = { a = 1 }", {}, "invalid type: map, expected a list of tool names or a boolean"},
      {"require_approval = [\"a\", 1]", {}, "invalid type: integer `1`, expected a string"},
      {"timeout_secs = \"x\"", {}, "invalid type: string \"x\", expected u64"},
  };
  for (const auto& c : cases) {
    auto p = read_section(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(p) << c.body << ": " << p.error().to_string();
      EXPECT_EQ(p->require_approval, c.require) << c.body;
    } else {
      ASSERT_FALSE(p) << c.body;
      EXPECT_EQ(p.error().message, c.error) << c.body;
    }
  }
  // A key given twice is an error of the reader (toml++ rejects it while parsing, the
  // record layer for formats that allow it).
  auto dup = base::from_json<ApprovalPolicy>(R"({"auto_approve":true,"auto_approve":false})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `auto_approve`");

  auto defaults = read_section("");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, ApprovalPolicy{});
  EXPECT_EQ(defaults->timeout_secs, 60u);
  EXPECT_FALSE(defaults->auto_approve);
  EXPECT_FALSE(defaults->auto_approve_autonomous);
}

TEST(ApprovalPolicyTest, JsonWriting) {
  EXPECT_EQ(base::to_json(ApprovalPolicy{}),
            R"({"require_approval":["shell_exec"],"timeout_secs":60,"auto_approve_autonomous":false,)"
            R"("auto_approve":false})");
}

TEST(ApprovalPolicyTest, Validate) {
  auto with = [](std::uint64_t timeout, std::vector<std::string> list) {
    ApprovalPolicy p;
    p.timeout_secs = timeout;
    p.require_approval = std::move(list);
    return p;
  };
  std::string accented;
  for (int i = 0; i < 40; ++i) accented += "\u00e9";
  struct Case {
    ApprovalPolicy policy;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {with(10, {}), ""},
      {with(300, {"shell_exec", "\u00fcber_tool", "\u5de5\u5177", "x1"}), ""},
      {with(9, {}), "timeout_secs too small (9, min 10)"},
      {with(301, {""}), "timeout_secs too large (301, max 300)"},
      {with(60, {"shell-exec", ""}),
       "require_approval[0] may only contain alphanumeric characters and underscores: \"shell-exec\""},
      {with(60, {"ok", ""}), "require_approval[1] must not be empty"},
      {with(60, {std::string(64, 'a')}), ""},
      {with(60, {std::string(65, 'a')}), "require_approval[0] too long (65 chars, max 64)"},
      {with(60, {accented}), "require_approval[0] too long (80 chars, max 64)"},
      {with(60, {"a b"}), "require_approval[0] may only contain alphanumeric characters and underscores: \"a b\""},
  };
  for (const auto& c : cases) {
    auto r = c.policy.validate();
    if (c.error.empty())
      EXPECT_TRUE(r) << r.error();
    else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(ApprovalPolicyTest, RequiresApproval) {
  ApprovalPolicy p;
  p.require_approval = {"shell_exec", "file_write", "Bash"};
  EXPECT_TRUE(p.requires_approval("shell_exec"));
  EXPECT_FALSE(p.requires_approval("file_write"));  // exempt whatever the list says
  EXPECT_FALSE(p.requires_approval("Shell_exec"));
  EXPECT_FALSE(p.requires_approval("web_fetch"));
}

TEST(ApprovalEnumsTest, WireNames) {
  EXPECT_EQ(base::to_json(kt::RiskLevel::Critical), R"("critical")");
  EXPECT_EQ(base::to_json(kt::ApprovalKind::OneTimeToolGrant), R"("one_time_tool_grant")");
  EXPECT_EQ(base::to_json(kt::ApprovalScope::SessionTurn), R"("session_turn")");
  EXPECT_EQ(base::from_json<kt::ApprovalScope>(R"("once_only")").value(), kt::ApprovalScope::OnceOnly);
  EXPECT_EQ(kt::approval_status_text(kt::ApprovalDecision::Denied), "rejected");
  EXPECT_EQ(kt::approval_status_text(kt::ApprovalDecision::TimedOut), "expired");
  kt::ApprovalRequest a, b;
  EXPECT_EQ(a.id.version(), 4);
  EXPECT_NE(a.id, b.id);
}

}  // namespace
