#include "kestovan/types/approval.hpp"

#include "kestovan/base/utf8.hpp"
#include "kestovan/types/tool_compat.hpp"

namespace kestovan::types {
namespace {

constexpr std::uint64_t kMinTimeoutSecs = 10;
constexpr std::uint64_t kMaxTimeoutSecs = 300;
constexpr std::size_t kMaxToolNameBytes = 64;

bool only_alphanumeric_or_underscore(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = base::utf8::decode(s, pos);
    if (cp != U'_' && !base::utf8::is_alphanumeric(cp)) return false;
  }
  return true;
}

}  // namespace

base::DecodeStatus deserialize_require_approval(const base::Value& v, std::vector<std::string>& out) {
  using base::ValueKind;
  switch (v.kind) {
    case ValueKind::Bool:
      if (v.boolean)
        out = {"shell_exec"};
      else
        out.clear();
      return {};
    case ValueKind::Array:
      return base::Codec<std::vector<std::string>>::read(v, out);
    default:
      return std::unexpected(base::invalid_type(v, kRequireApprovalExpected));
  }
}

std::expected<void, std::string> ApprovalPolicy::validate() const {
  auto fail = [](std::string m) { return std::unexpected(std::move(m)); };
  if (timeout_secs < kMinTimeoutSecs) {
    return fail("timeout_secs too small (" + std::to_string(timeout_secs) + ", min " + std::to_string(kMinTimeoutSecs) +
                ")");
  }
  if (timeout_secs > kMaxTimeoutSecs) {
    return fail("timeout_secs too large (" + std::to_string(timeout_secs) + ", max " + std::to_string(kMaxTimeoutSecs) +
                ")");
  }
  for (std::size_t i = 0; i < require_approval.size(); ++i) {
    const std::string& entry = require_approval[i];
    const std::string at = "require_approval[" + std::to_string(i) + "]";
    if (entry.empty()) return fail(at + " must not be empty");
    if (entry.size() > kMaxToolNameBytes) {
      return fail(at + " too long (" + std::to_string(entry.size()) + " chars, max " +
                  std::to_string(kMaxToolNameBytes) + ")");
    }
    if (!only_alphanumeric_or_underscore(entry)) {
      return fail(at + " may only contain alphanumeric characters and underscores: \"" + entry + "\"");
    }
  }
  return {};
}

bool ApprovalPolicy::requires_approval(std::string_view tool_name) const {
  if (tool_exempt_from_operator_approval(tool_name)) return false;
  for (const auto& t : require_approval) {
    if (t == tool_name) return true;
  }
  return false;
}

std::string_view approval_status_text(ApprovalDecision d) {
  switch (d) {
    case ApprovalDecision::Approved:
      return "approved";
    case ApprovalDecision::Denied:
      return "rejected";
    case ApprovalDecision::TimedOut:
      return "expired";
  }
  return "rejected";
}

}  // namespace kestovan::types

KESTOVAN_INSTANTIATE_RECORD(kestovan::types::ApprovalPolicy);
