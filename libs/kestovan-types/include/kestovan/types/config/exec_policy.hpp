#pragma once
// The shell-execution policy: the [exec_policy] section of config.toml and the optional
// exec_policy of an agent manifest. The command tools enforce it; this is only the record.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::types {

// Whether shell commands run at all, and whether they must pass the allowlist.
enum class ExecSecurityMode : std::uint8_t { Deny, Allowlist, Full };
enum class ShellPathGuardMode : std::uint8_t { Off, Warn, Enforce };
enum class ShellPidGuardMode : std::uint8_t { Off, Enforce };

}  // namespace kestovan::types

namespace kestovan::base {

// Reading accepts the aliases; the error list names every accepted text in this order.
template <>
struct EnumNames<types::ExecSecurityMode> {
  using E = types::ExecSecurityMode;
  static constexpr std::array<EnumName<E>, 9> names = {{
      {E::Deny, "deny"},
      {E::Deny, "disabled", true},
      {E::Deny, "none", true},
      {E::Allowlist, "allowlist"},
      {E::Allowlist, "restricted", true},
      {E::Full, "all", true},
      {E::Full, "allow", true},
      {E::Full, "full"},
      {E::Full, "unrestricted", true},
  }};
};

template <>
struct EnumNames<types::ShellPathGuardMode> {
  using E = types::ShellPathGuardMode;
  static constexpr std::array<EnumName<E>, 3> names = {{
      {E::Off, "off"},
      {E::Warn, "warn"},
      {E::Enforce, "enforce"},
  }};
};

template <>
struct EnumNames<types::ShellPidGuardMode> {
  using E = types::ShellPidGuardMode;
  static constexpr std::array<EnumName<E>, 2> names = {{
      {E::Off, "off"},
      {E::Enforce, "enforce"},
  }};
};

// Stored manifests may carry the names as raw bytes; an unknown one is reported with its
// text decoded leniently, so the error never carries invalid UTF-8.
template <class E>
struct PolicyEnumCodec {
  static DecodeStatus read(const Value& v, E& out) {
    if (v.kind != ValueKind::String && v.kind != ValueKind::Binary)
      return std::unexpected(invalid_type(v, "variant identifier"));
    if (auto e = enum_from_string<E>(v.text)) {
      out = *e;
      return {};
    }
    auto texts = enum_texts<E>();
    return std::unexpected(std::move(unknown_variant(utf8::sanitize(v.text), texts)).at(v));
  }
  static Value write(const E& e, const WriteCtx&) { return Value::from_string(std::string(enum_to_string(e))); }
};

template <>
struct Codec<types::ExecSecurityMode> : PolicyEnumCodec<types::ExecSecurityMode> {};
template <>
struct Codec<types::ShellPathGuardMode> : PolicyEnumCodec<types::ShellPathGuardMode> {};
template <>
struct Codec<types::ShellPidGuardMode> : PolicyEnumCodec<types::ShellPidGuardMode> {};

}  // namespace kestovan::base

namespace kestovan::types {

// The 51 programs that are always allowed, in their fixed order.
const std::vector<std::string>& default_safe_bins();

// A default-constructed policy is the default policy: unrestricted mode, both guards
// enforcing, the default safe programs.
struct ExecPolicy {
  ExecSecurityMode mode = ExecSecurityMode::Full;
  std::vector<std::string> safe_bins = default_safe_bins();
  std::vector<std::string> allowed_commands;
  std::uint64_t timeout_secs = 60;
  std::uint64_t max_output_bytes = 524288;
  std::uint64_t no_output_timeout_secs = 30;
  ShellPathGuardMode shell_path_guard = ShellPathGuardMode::Enforce;
  ShellPidGuardMode shell_pid_guard = ShellPidGuardMode::Enforce;
  std::vector<std::string> extra_allowed_path_prefixes;

  friend bool operator==(const ExecPolicy&, const ExecPolicy&) = default;

  static constexpr std::string_view record_name = "ExecPolicy";
  static constexpr auto fields =
      base::record_fields(base::field("mode", &ExecPolicy::mode), base::field("safe_bins", &ExecPolicy::safe_bins),
                          base::field("allowed_commands", &ExecPolicy::allowed_commands),
                          base::field("timeout_secs", &ExecPolicy::timeout_secs),
                          base::field("max_output_bytes", &ExecPolicy::max_output_bytes),
                          base::field("no_output_timeout_secs", &ExecPolicy::no_output_timeout_secs),
                          base::field("shell_path_guard", &ExecPolicy::shell_path_guard),
                          base::field("shell_pid_guard", &ExecPolicy::shell_pid_guard),
                          base::field("extra_allowed_path_prefixes", &ExecPolicy::extra_allowed_path_prefixes));
};

// Diagnostic names: Deny, Allowlist, Full; Off, Warn, Enforce.
std::string_view debug_name(ExecSecurityMode m);
std::string_view debug_name(ShellPathGuardMode m);
std::string_view debug_name(ShellPidGuardMode m);

}  // namespace kestovan::types

// Readers and writers compiled once, in exec_policy.cpp.
KESTOVAN_EXTERN_RECORD(kestovan::types::ExecPolicy);
