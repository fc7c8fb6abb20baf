#include "kestovan/types/lenient.hpp"

#include <array>
#include <utility>

#include "kestovan/base/utf8.hpp"

namespace kestovan::types {

namespace {

struct Shorthand {
  std::string_view text;
  ExecSecurityMode mode;
};

// Table order is the order the error lists them in.
constexpr std::array<Shorthand, 9> kShorthands = {{
    {"deny", ExecSecurityMode::Deny},
    {"none", ExecSecurityMode::Deny},
    {"disabled", ExecSecurityMode::Deny},
    {"allowlist", ExecSecurityMode::Allowlist},
    {"restricted", ExecSecurityMode::Allowlist},
    {"full", ExecSecurityMode::Full},
    {"allow", ExecSecurityMode::Full},
    {"all", ExecSecurityMode::Full},
    {"unrestricted", ExecSecurityMode::Full},
}};

}  // namespace

base::DecodeStatus exec_policy_lenient(const base::Value& v, std::optional<ExecPolicy>& out) {
  using base::ValueKind;
  switch (v.kind) {
    case ValueKind::Nil:
      out.reset();
      return {};
    case ValueKind::String: {
      std::string lowered = base::utf8::to_lower(v.text);
      for (const auto& s : kShorthands) {
        if (s.text == lowered) {
          ExecPolicy policy;
          policy.mode = s.mode;
          out = std::move(policy);
          return {};
        }
      }
      std::array<std::string_view, kShorthands.size()> names{};
      for (std::size_t i = 0; i < kShorthands.size(); ++i) names[i] = kShorthands[i].text;
      return std::unexpected(std::move(base::unknown_variant(lowered, names)).at(v));
    }
    case ValueKind::Map: {
      ExecPolicy policy;
      if (auto r = base::read_record(v, policy); !r) return r;
      out = std::move(policy);
      return {};
    }
    default:
      return std::unexpected(base::invalid_type(v, kExecPolicyLenientExpected));
  }
}

}  // namespace kestovan::types
