#pragma once
// The `[approval]` section of config.toml and the records the approval manager passes
// between a waiting tool call, the operator and the API.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/base/time.hpp"
#include "kestovan/base/uuid.hpp"

namespace kestovan::types {

inline constexpr std::string_view kRequireApprovalExpected = "a list of tool names or a boolean";

// Reads `require_approval`: a list of names, true (just "shell_exec") or false (none).
base::DecodeStatus deserialize_require_approval(const base::Value& v, std::vector<std::string>& out);

struct ApprovalPolicy {
  std::vector<std::string> require_approval = {"shell_exec"};
  std::uint64_t timeout_secs = 60;
  bool auto_approve_autonomous = false;
  bool auto_approve = false;

  static constexpr std::string_view record_name = "ApprovalPolicy";
  static constexpr auto fields = base::record_fields(
      base::field("require_approval", &ApprovalPolicy::require_approval).reader(&deserialize_require_approval),
      base::field("timeout_secs", &ApprovalPolicy::timeout_secs),
      base::field("auto_approve_autonomous", &ApprovalPolicy::auto_approve_autonomous),
      base::field("auto_approve", &ApprovalPolicy::auto_approve));

  // The first problem found, as the message the reload check lists.
  std::expected<void, std::string> validate() const;

  // Whether a call of `tool_name` waits for an operator: listed exactly, and not one of
  // the tools exempt from operator approval.
  bool requires_approval(std::string_view tool_name) const;

  friend bool operator==(const ApprovalPolicy&, const ApprovalPolicy&) = default;
};

enum class RiskLevel : std::uint8_t { Low, Medium, High, Critical };
enum class ApprovalKind : std::uint8_t { ToolGate, OneTimeToolGrant, Question };
enum class ApprovalDecision : std::uint8_t { Approved, Denied, TimedOut };
enum class ApprovalScope : std::uint8_t { OnceOnly, SessionTurn };

// How the API shows a decided request: "approved", "rejected", "expired".
std::string_view approval_status_text(ApprovalDecision d);

struct ApprovalRequest {
  base::Uuid id = base::Uuid::v4();
  std::string agent_id;
  std::string tool_name;
  std::string description;
  std::string action_summary;
  RiskLevel risk_level = RiskLevel::Low;
  base::Timestamp requested_at = base::Timestamp::now();
  std::uint64_t timeout_secs = 60;
  ApprovalKind kind = ApprovalKind::ToolGate;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> question;
  std::optional<std::vector<std::string>> question_options;

  friend bool operator==(const ApprovalRequest&, const ApprovalRequest&) = default;
};

struct ApprovalResponse {
  base::Uuid request_id;
  ApprovalDecision decision = ApprovalDecision::Denied;
  base::Timestamp decided_at;
  std::optional<std::string> decided_by;
  std::optional<std::string> answer;
  std::optional<ApprovalScope> scope;

  friend bool operator==(const ApprovalResponse&, const ApprovalResponse&) = default;
};

struct ApprovalResolution {
  ApprovalDecision decision = ApprovalDecision::Denied;
  std::optional<ApprovalScope> scope;
  std::optional<std::string> answer;

  friend bool operator==(const ApprovalResolution&, const ApprovalResolution&) = default;
};

}  // namespace kestovan::types

template <>
struct kestovan::base::EnumNames<kestovan::types::RiskLevel> {
  using E = kestovan::types::RiskLevel;
  static constexpr std::array<EnumName<E>, 4> names = {
      {{E::Low, "low"}, {E::Medium, "medium"}, {E::High, "high"}, {E::Critical, "critical"}}};
};

template <>
struct kestovan::base::EnumNames<kestovan::types::ApprovalKind> {
  using E = kestovan::types::ApprovalKind;
  static constexpr std::array<EnumName<E>, 3> names = {
      {{E::ToolGate, "tool_gate"}, {E::OneTimeToolGrant, "one_time_tool_grant"}, {E::Question, "question"}}};
};

template <>
struct kestovan::base::EnumNames<kestovan::types::ApprovalScope> {
  using E = kestovan::types::ApprovalScope;
  static constexpr std::array<EnumName<E>, 2> names = {{{E::OnceOnly, "once_only"}, {E::SessionTurn, "session_turn"}}};
};

// Readers and writers compiled once, in approval.cpp.
KESTOVAN_EXTERN_RECORD(kestovan::types::ApprovalPolicy);
