#pragma once
// A worker's report on one feature of a mission.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/base/record_forms.hpp"
#include "plix/contracts/feature.hpp"

namespace plix::contracts {

namespace base = kestovan::base;

enum class IssueSeverity : std::uint8_t { Blocking, NonBlocking, Suggestion };

struct VerificationCommand {
  std::string command;
  std::int32_t exit_code = 0;
  std::string observation;
  static constexpr std::string_view record_name = "VerificationCommand";
  static constexpr auto fields =
      base::record_fields(base::field("command", &VerificationCommand::command).required(),
                          base::field("exit_code", &VerificationCommand::exit_code).required(),
                          base::field("observation", &VerificationCommand::observation));
  friend bool operator==(const VerificationCommand&, const VerificationCommand&) = default;
};

struct InteractiveCheck {
  std::string action;
  std::string observed;
  static constexpr std::string_view record_name = "InteractiveCheck";
  static constexpr auto fields = base::record_fields(base::field("action", &InteractiveCheck::action).required(),
                                                     base::field("observed", &InteractiveCheck::observed));
  friend bool operator==(const InteractiveCheck&, const InteractiveCheck&) = default;
};

struct HandoffVerification {
  std::vector<VerificationCommand> commands;
  std::vector<InteractiveCheck> interactive;
  static constexpr std::string_view record_name = "HandoffVerification";
  static constexpr auto fields = base::record_fields(base::field("commands", &HandoffVerification::commands),
                                                     base::field("interactive", &HandoffVerification::interactive));
  friend bool operator==(const HandoffVerification&, const HandoffVerification&) = default;
};

struct TestCase {
  std::string name;
  std::string verifies;
  static constexpr std::string_view record_name = "TestCase";
  static constexpr auto fields = base::record_fields(base::field("name", &TestCase::name).required(),
                                                     base::field("verifies", &TestCase::verifies));
  friend bool operator==(const TestCase&, const TestCase&) = default;
};

struct TestAdded {
  std::string file;
  std::vector<TestCase> cases;
  static constexpr std::string_view record_name = "TestAdded";
  static constexpr auto fields =
      base::record_fields(base::field("file", &TestAdded::file).required(), base::field("cases", &TestAdded::cases));
  friend bool operator==(const TestAdded&, const TestAdded&) = default;
};

struct HandoffTests {
  std::vector<TestAdded> added;
  std::vector<std::string> updated;
  std::optional<std::string> coverage;
  static constexpr std::string_view record_name = "HandoffTests";
  static constexpr auto fields =
      base::record_fields(base::field("added", &HandoffTests::added), base::field("updated", &HandoffTests::updated),
                          base::field("coverage", &HandoffTests::coverage).omit_if_absent());
  friend bool operator==(const HandoffTests&, const HandoffTests&) = default;
};

struct DiscoveredIssue {
  IssueSeverity severity = IssueSeverity::Blocking;
  std::string description;
  std::optional<std::string> suggested_fix;
  static constexpr std::string_view record_name = "DiscoveredIssue";
  static constexpr auto fields =
      base::record_fields(base::field("severity", &DiscoveredIssue::severity).required(),
                          base::field("description", &DiscoveredIssue::description).required(),
                          base::field("suggested_fix", &DiscoveredIssue::suggested_fix).omit_if_absent());
  friend bool operator==(const DiscoveredIssue&, const DiscoveredIssue&) = default;
};

struct Deviation {
  std::string step;
  std::string reason;
  static constexpr std::string_view record_name = "Deviation";
  static constexpr auto fields = base::record_fields(base::field("step", &Deviation::step).required(),
                                                     base::field("reason", &Deviation::reason).required());
  friend bool operator==(const Deviation&, const Deviation&) = default;
};

struct SkillFeedback {
  bool followed_procedure = false;
  std::vector<Deviation> deviations;
  std::vector<std::string> suggested_changes;
  static constexpr std::string_view record_name = "SkillFeedback";
  static constexpr auto fields =
      base::record_fields(base::field("followed_procedure", &SkillFeedback::followed_procedure),
                          base::field("deviations", &SkillFeedback::deviations),
                          base::field("suggested_changes", &SkillFeedback::suggested_changes));
  friend bool operator==(const SkillFeedback&, const SkillFeedback&) = default;
};

struct Handoff {
  FeatureId feature_id;
  std::string agent_id;
  std::string salient_summary;
  std::string what_was_implemented_md;
  std::string what_was_left_undone_md;
  HandoffVerification verification;
  HandoffTests tests;
  std::vector<DiscoveredIssue> discovered_issues;
  SkillFeedback skill_feedback;
  static constexpr std::string_view record_name = "Handoff";
  static constexpr auto fields = base::record_fields(
      base::field("feature_id", &Handoff::feature_id).required(),
      base::field("agent_id", &Handoff::agent_id).required(), base::field("salient_summary", &Handoff::salient_summary),
      base::field("what_was_implemented_md", &Handoff::what_was_implemented_md),
      base::field("what_was_left_undone_md", &Handoff::what_was_left_undone_md),
      base::field("verification", &Handoff::verification), base::field("tests", &Handoff::tests),
      base::field("discovered_issues", &Handoff::discovered_issues),
      base::field("skill_feedback", &Handoff::skill_feedback));
  friend bool operator==(const Handoff&, const Handoff&) = default;
};

}  // namespace plix::contracts

namespace kestovan::base {

template <>
struct EnumNames<plix::contracts::IssueSeverity> {
  using S = plix::contracts::IssueSeverity;
  static constexpr std::array<EnumName<S>, 3> names = {
      {{S::Blocking, "blocking"}, {S::NonBlocking, "non_blocking"}, {S::Suggestion, "suggestion"}}};
};
template <>
struct Codec<plix::contracts::IssueSeverity> : LenientEnumCodec<plix::contracts::IssueSeverity> {};

#define PLIX_CONTRACT_RECORD_CODEC(R) \
  template <>                         \
  struct Codec<plix::contracts::R> : JsonRecordCodec<plix::contracts::R> {}
PLIX_CONTRACT_RECORD_CODEC(VerificationCommand);
PLIX_CONTRACT_RECORD_CODEC(InteractiveCheck);
PLIX_CONTRACT_RECORD_CODEC(HandoffVerification);
PLIX_CONTRACT_RECORD_CODEC(TestCase);
PLIX_CONTRACT_RECORD_CODEC(TestAdded);
PLIX_CONTRACT_RECORD_CODEC(HandoffTests);
PLIX_CONTRACT_RECORD_CODEC(DiscoveredIssue);
PLIX_CONTRACT_RECORD_CODEC(Deviation);
PLIX_CONTRACT_RECORD_CODEC(SkillFeedback);
PLIX_CONTRACT_RECORD_CODEC(Handoff);
#undef PLIX_CONTRACT_RECORD_CODEC

}  // namespace kestovan::base

KESTOVAN_EXTERN_RECORD(plix::contracts::Handoff);
