#pragma once
// Features of a mission and the verification steps of features and assertions.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestovan/base/lenient_time.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/base/record_forms.hpp"
#include "kestovan/base/tagged.hpp"
#include "kestovan/base/time.hpp"

namespace plix::contracts {

namespace base = kestovan::base;

// Free text, compared byte for byte.
struct FeatureId {
  std::string value;
  friend bool operator==(const FeatureId&, const FeatureId&) = default;
};

// Free text, like FeatureId.
using AssertionId = std::string;

struct VerificationStepAlternatives {
  struct ShellCommand {
    std::string cmd;
    std::int32_t expected_exit_code = 0;
    static constexpr std::string_view record_name = "ShellCommand";
    static constexpr auto fields =
        base::record_fields(base::field("cmd", &ShellCommand::cmd).required(),
                            base::field("expected_exit_code", &ShellCommand::expected_exit_code));
    friend bool operator==(const ShellCommand&, const ShellCommand&) = default;
  };
  struct BrowserFlow {
    std::string url;
    std::string success_criteria;
    static constexpr std::string_view record_name = "BrowserFlow";
    static constexpr auto fields =
        base::record_fields(base::field("url", &BrowserFlow::url).required(),
                            base::field("success_criteria", &BrowserFlow::success_criteria).required());
    friend bool operator==(const BrowserFlow&, const BrowserFlow&) = default;
  };
  struct AgentSupervise {
    std::string agent_id;
    std::string task;
    std::string success_criteria;
    static constexpr std::string_view record_name = "AgentSupervise";
    static constexpr auto fields =
        base::record_fields(base::field("agent_id", &AgentSupervise::agent_id).required(),
                            base::field("task", &AgentSupervise::task).required(),
                            base::field("success_criteria", &AgentSupervise::success_criteria).required());
    friend bool operator==(const AgentSupervise&, const AgentSupervise&) = default;
  };
  using Variant = std::variant<ShellCommand, BrowserFlow, AgentSupervise>;
};

// One check of a feature or an assertion, tagged by `kind`. A shell step's command is only data
// here: whoever runs it runs it through the shell policy.
struct VerificationStep : base::TaggedVariant<VerificationStep, VerificationStepAlternatives> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto tagged =
      base::internally_tagged<Variant>("kind", "shell_command", "browser_flow", "agent_supervise")
          .named("VerificationStep")
          .duplicate_tag_is_error();
};

enum class FeatureStatus : std::uint8_t { Pending, InProgress, Completed, Cancelled, RolledBack };

// The repository state a feature's work can be rolled back to.
struct FeatureSnapshot {
  std::string repo_toplevel;
  std::string stash_sha;
  std::string head_sha;
  base::Timestamp taken_at;
  static constexpr std::string_view record_name = "FeatureSnapshot";
  static constexpr auto fields = base::record_fields(
      base::field("repo_toplevel", &FeatureSnapshot::repo_toplevel).required(),
      base::field("stash_sha", &FeatureSnapshot::stash_sha).required(),
      base::field("head_sha", &FeatureSnapshot::head_sha).required(),
      base::field("taken_at", &FeatureSnapshot::taken_at).required().reader(&base::read_lenient_timestamp));
  friend bool operator==(const FeatureSnapshot&, const FeatureSnapshot&) = default;
};

struct Feature {
  FeatureId feature_id;
  std::string description;
  FeatureStatus status = FeatureStatus::Pending;
  std::optional<std::string> milestone;
  std::optional<std::string> skill_name;
  std::vector<std::string> touches_files;
  std::vector<FeatureId> preconditions;
  std::vector<std::string> expected_behavior;
  std::vector<VerificationStep> verification_steps;
  std::vector<AssertionId> fulfills;
  std::optional<FeatureSnapshot> snapshot;
  std::optional<std::uint32_t> expected_tool_calls;
  static constexpr std::string_view record_name = "Feature";
  static constexpr auto fields = base::record_fields(
      base::field("feature_id", &Feature::feature_id).required(),
      base::field("description", &Feature::description).required(), base::field("status", &Feature::status).required(),
      base::field("milestone", &Feature::milestone).omit_if_absent(),
      base::field("skill_name", &Feature::skill_name).omit_if_absent(),
      base::field("touches_files", &Feature::touches_files), base::field("preconditions", &Feature::preconditions),
      base::field("expected_behavior", &Feature::expected_behavior),
      base::field("verification_steps", &Feature::verification_steps), base::field("fulfills", &Feature::fulfills),
      base::field("snapshot", &Feature::snapshot).omit_if_absent(),
      base::field("expected_tool_calls", &Feature::expected_tool_calls).omit_if_absent());
  friend bool operator==(const Feature&, const Feature&) = default;
};

}  // namespace plix::contracts

namespace kestovan::base {
template <>
struct TextForm<plix::contracts::FeatureId> {
  static void append(std::string& out, const plix::contracts::FeatureId& id) {
    append_named_text(out, "FeatureId", id.value);
  }
};
template <>
struct Codec<plix::contracts::VerificationStep> {
  static constexpr bool json_positions = true;
  // Defined in feature.cpp: the tagged reader and writer are compiled once.
  static DecodeStatus read(const Value& v, plix::contracts::VerificationStep& out);
  static Value write(const plix::contracts::VerificationStep& s, const WriteCtx& ctx);
};
template <>
struct EnumNames<plix::contracts::FeatureStatus> {
  using S = plix::contracts::FeatureStatus;
  static constexpr std::array<EnumName<S>, 5> names = {{{S::Pending, "pending"},
                                                        {S::InProgress, "in_progress"},
                                                        {S::Completed, "completed"},
                                                        {S::Cancelled, "cancelled"},
                                                        {S::RolledBack, "rolled_back"}}};
};
template <>
struct Codec<plix::contracts::FeatureStatus> : LenientEnumCodec<plix::contracts::FeatureStatus> {};
template <>
struct Codec<plix::contracts::FeatureSnapshot> : JsonRecordCodec<plix::contracts::FeatureSnapshot> {};
template <>
struct Codec<plix::contracts::Feature> : JsonRecordCodec<plix::contracts::Feature> {};
template <>
struct Codec<plix::contracts::FeatureId> {
  static DecodeStatus read(const Value& v, plix::contracts::FeatureId& out) {
    return Codec<std::string>::read(v, out.value);
  }
  static Value write(const plix::contracts::FeatureId& id, const WriteCtx&) { return Value::from_string(id.value); }
};
}  // namespace kestovan::base

KESTOVAN_EXTERN_RECORD(plix::contracts::Feature);
