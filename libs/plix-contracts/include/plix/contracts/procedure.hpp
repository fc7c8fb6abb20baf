#pragma once
// Reusable procedures an agent has learned. The compact JSON text of an artifact is always the
// same bytes for the same record: improvement proposals hash it.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/base/record_forms.hpp"
#include "kestovan/base/tagged.hpp"
#include "plix/contracts/learner.hpp"
#include "plix/contracts/repo_intel.hpp"
#include "plix/contracts/vitals.hpp"

namespace plix::contracts {

namespace base = kestovan::base;

struct ProcedureStepKindAlternatives {
  struct ToolCall {
    std::string tool;
    nlohmann::json args_schema;
    static constexpr std::string_view record_name = "ToolCall";
    static constexpr auto fields = base::record_fields(base::field("tool", &ToolCall::tool).required(),
                                                       base::field("args_schema", &ToolCall::args_schema));
    friend bool operator==(const ToolCall& a, const ToolCall& b) {
      return a.tool == b.tool && a.args_schema == b.args_schema;
    }
  };
  struct AdapterCall {
    std::string adapter;
    std::string op;
    static constexpr std::string_view record_name = "AdapterCall";
    static constexpr auto fields = base::record_fields(base::field("adapter", &AdapterCall::adapter).required(),
                                                       base::field("op", &AdapterCall::op).required());
    friend bool operator==(const AdapterCall&, const AdapterCall&) = default;
  };
#define PLIX_ONE_TEXT_STEP(Name, key)                                                             \
  struct Name {                                                                                   \
    std::string key;                                                                              \
    static constexpr std::string_view record_name = #Name;                                        \
    static constexpr auto fields = base::record_fields(base::field(#key, &Name::key).required()); \
    friend bool operator==(const Name&, const Name&) = default;                                   \
  }
  PLIX_ONE_TEXT_STEP(Validate, target);
  PLIX_ONE_TEXT_STEP(Branch, condition);
  PLIX_ONE_TEXT_STEP(HumanReview, reason);
  PLIX_ONE_TEXT_STEP(Instruction, text);
#undef PLIX_ONE_TEXT_STEP
  using Variant = std::variant<ToolCall, AdapterCall, Validate, Branch, HumanReview, Instruction>;
};

struct ProcedureStepKind : base::TaggedVariant<ProcedureStepKind, ProcedureStepKindAlternatives> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto tagged = base::internally_tagged<Variant>("kind", "tool_call", "adapter_call", "validate",
                                                                  "branch", "human_review", "instruction")
                                     .named("ProcedureStepKind")
                                     .positional_missing_tag_when_empty()
                                     .duplicate_tag_is_error();
};

struct ProcedureStep {
  std::string step_id;
  std::string title;
  ProcedureStepKind kind;
  std::optional<std::string> rationale;
  static constexpr std::string_view record_name = "ProcedureStep";
  static constexpr auto fields = base::record_fields(
      base::field("step_id", &ProcedureStep::step_id).required(),
      base::field("title", &ProcedureStep::title).required(), base::field("kind", &ProcedureStep::kind).required(),
      base::field("rationale", &ProcedureStep::rationale).omit_if_absent());
  friend bool operator==(const ProcedureStep&, const ProcedureStep&) = default;
};

struct ProcedureVerification {
  std::vector<std::string> checks;
  std::vector<std::string> success_criteria;
  static constexpr std::string_view record_name = "ProcedureVerification";
  static constexpr auto fields =
      base::record_fields(base::field("checks", &ProcedureVerification::checks),
                          base::field("success_criteria", &ProcedureVerification::success_criteria));
  friend bool operator==(const ProcedureVerification&, const ProcedureVerification&) = default;
};

enum class ProcedureLifecycle : std::uint8_t { Draft, Candidate, Validated, Promoted, Deprecated };
enum class ProcedureArtifactFormat : std::uint8_t { MarkdownSkill, DuskWellSkill, PlixGraph, Hand, PromptOnly };

struct ProcedureArtifact {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string title;
  std::string intent;
  std::string summary;
  std::vector<std::string> required_tools;
  std::vector<std::string> required_adapters;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<std::string> preconditions;
  std::vector<ProcedureStep> steps;
  ProcedureVerification verification;
  std::vector<std::string> known_failures;
  std::vector<std::string> recovery;
  std::vector<std::string> source_trajectory_ids;
  std::vector<std::string> source_failure_ids;
  float fitness = 0;
  std::uint32_t observation_count = 0;
  ProcedureLifecycle lifecycle = ProcedureLifecycle::Draft;
  std::vector<ProcedureArtifactFormat> render_targets;
  static constexpr std::string_view record_name = "ProcedureArtifact";
  static constexpr auto fields = base::record_fields(
      base::field("schema_version", &ProcedureArtifact::schema_version).required(),
      base::field("id", &ProcedureArtifact::id).required(), base::field("title", &ProcedureArtifact::title).required(),
      base::field("intent", &ProcedureArtifact::intent).required(),
      base::field("summary", &ProcedureArtifact::summary).required(),
      base::field("required_tools", &ProcedureArtifact::required_tools),
      base::field("required_adapters", &ProcedureArtifact::required_adapters),
      base::field("inputs", &ProcedureArtifact::inputs), base::field("outputs", &ProcedureArtifact::outputs),
      base::field("preconditions", &ProcedureArtifact::preconditions), base::field("steps", &ProcedureArtifact::steps),
      base::field("verification", &ProcedureArtifact::verification),
      base::field("known_failures", &ProcedureArtifact::known_failures),
      base::field("recovery", &ProcedureArtifact::recovery),
      base::field("source_trajectory_ids", &ProcedureArtifact::source_trajectory_ids),
      base::field("source_failure_ids", &ProcedureArtifact::source_failure_ids),
      base::field("fitness", &ProcedureArtifact::fitness)
          .required()
          .reader(&base::read_finite_f32)
          .writer(&base::write_f32_shortest),
      base::field("observation_count", &ProcedureArtifact::observation_count).required(),
      base::field("lifecycle", &ProcedureArtifact::lifecycle).required(),
      base::field("render_targets", &ProcedureArtifact::render_targets));
  friend bool operator==(const ProcedureArtifact&, const ProcedureArtifact&) = default;
};

// A proposed change to one artifact. Proposals hash its compact JSON text.
struct ProcedurePatch {
  std::uint32_t schema_version = 1;
  std::string patch_id;
  std::string procedure_id;
  std::string rationale;
  std::vector<ProcedureStep> add_steps;
  std::vector<std::string> add_known_failures;
  std::vector<std::string> add_recovery;
  std::vector<std::string> source_failure_ids;
  static constexpr std::string_view record_name = "ProcedurePatch";
  static constexpr auto fields =
      base::record_fields(base::field("schema_version", &ProcedurePatch::schema_version).required(),
                          base::field("patch_id", &ProcedurePatch::patch_id).required(),
                          base::field("procedure_id", &ProcedurePatch::procedure_id).required(),
                          base::field("rationale", &ProcedurePatch::rationale).required(),
                          base::field("add_steps", &ProcedurePatch::add_steps),
                          base::field("add_known_failures", &ProcedurePatch::add_known_failures),
                          base::field("add_recovery", &ProcedurePatch::add_recovery),
                          base::field("source_failure_ids", &ProcedurePatch::source_failure_ids));
  friend bool operator==(const ProcedurePatch&, const ProcedurePatch&) = default;
};

struct ProcedureExecutionStep {
  std::string step_id;
  std::string title;
  std::string executor;
  std::string operation;
  nlohmann::json args_schema;
  std::vector<std::string> depends_on;
  std::string on_error;
  static constexpr std::string_view record_name = "ProcedureExecutionStep";
  static constexpr auto fields =
      base::record_fields(base::field("step_id", &ProcedureExecutionStep::step_id).required(),
                          base::field("title", &ProcedureExecutionStep::title).required(),
                          base::field("executor", &ProcedureExecutionStep::executor).required(),
                          base::field("operation", &ProcedureExecutionStep::operation).required(),
                          base::field("args_schema", &ProcedureExecutionStep::args_schema),
                          base::field("depends_on", &ProcedureExecutionStep::depends_on),
                          base::field("on_error", &ProcedureExecutionStep::on_error));
  friend bool operator==(const ProcedureExecutionStep& a, const ProcedureExecutionStep& b) {
    return a.step_id == b.step_id && a.title == b.title && a.executor == b.executor && a.operation == b.operation &&
           a.args_schema == b.args_schema && a.depends_on == b.depends_on && a.on_error == b.on_error;
  }
};

// An artifact rendered for execution: `procedure_id` before `schema_version`, unlike the patch.
struct ProcedureExecutionPlan {
  std::string procedure_id;
  std::uint32_t schema_version = 1;
  std::vector<ProcedureExecutionStep> steps;
  ProcedureVerification verification;
  static constexpr std::string_view record_name = "ProcedureExecutionPlan";
  static constexpr auto fields =
      base::record_fields(base::field("procedure_id", &ProcedureExecutionPlan::procedure_id).required(),
                          base::field("schema_version", &ProcedureExecutionPlan::schema_version).required(),
                          base::field("steps", &ProcedureExecutionPlan::steps),
                          base::field("verification", &ProcedureExecutionPlan::verification));
  friend bool operator==(const ProcedureExecutionPlan&, const ProcedureExecutionPlan&) = default;
};

// The experience of one recurring task, gathered for a distillation (in memory only).
struct ExperienceBundle {
  std::string id;
  std::string agent_id;
  std::string intent;
  std::vector<ExperienceEvent> events;
  std::vector<std::string> source_trajectory_ids;
  std::vector<std::string> source_failure_ids;
  std::optional<std::string> trigger;
  std::uint32_t schema_version = 1;
  std::uint32_t observation_count = 0;
  float fitness = 0;
  ContextFreshness freshness = ContextFreshness::Unknown;
  ImpactDecision impact_decision = ImpactDecision::AllowExecute;
  TrajectoryOutcome outcome = TrajectoryOutcome::Success;
  friend bool operator==(const ExperienceBundle&, const ExperienceBundle&) = default;
};

// One reuse of an artifact (in memory only): the outcome selects how the store moves the
// artifact's fitness, and a failure id is added to its source_failure_ids.
struct ProcedureReuseOutcome {
  std::string procedure_id;
  std::optional<std::string> failure_id;
  std::optional<std::string> detail;
  TrajectoryOutcome outcome = TrajectoryOutcome::Success;
  friend bool operator==(const ProcedureReuseOutcome&, const ProcedureReuseOutcome&) = default;
};

}  // namespace plix::contracts

namespace kestovan::base {
template <>
struct Codec<plix::contracts::ProcedurePatch> : JsonRecordCodec<plix::contracts::ProcedurePatch> {};
template <>
struct Codec<plix::contracts::ProcedureExecutionStep> : JsonRecordCodec<plix::contracts::ProcedureExecutionStep> {};
template <>
struct Codec<plix::contracts::ProcedureExecutionPlan> : JsonRecordCodec<plix::contracts::ProcedureExecutionPlan> {};
template <>
struct Codec<plix::contracts::ProcedureStepKind> {
  static constexpr bool json_positions = true;
  // Defined in procedure.cpp: the tagged reader and writer are compiled once.
  static DecodeStatus read(const Value& v, plix::contracts::ProcedureStepKind& out);
  static Value write(const plix::contracts::ProcedureStepKind& k, const WriteCtx& ctx);
};
template <>
struct EnumNames<plix::contracts::ProcedureLifecycle> {
  using L = plix::contracts::ProcedureLifecycle;
  static constexpr std::array<EnumName<L>, 5> names = {{{L::Draft, "draft"},
                                                        {L::Candidate, "candidate"},
                                                        {L::Validated, "validated"},
                                                        {L::Promoted, "promoted"},
                                                        {L::Deprecated, "deprecated"}}};
};
template <>
struct Codec<plix::contracts::ProcedureLifecycle> : LenientEnumCodec<plix::contracts::ProcedureLifecycle> {};
template <>
struct EnumNames<plix::contracts::ProcedureArtifactFormat> {
  using F = plix::contracts::ProcedureArtifactFormat;
  static constexpr std::array<EnumName<F>, 5> names = {{{F::MarkdownSkill, "markdown_skill"},
                                                        {F::DuskWellSkill, "dusk_well_skill"},
                                                        {F::PlixGraph, "plix_graph"},
                                                        {F::Hand, "hand"},
                                                        {F::PromptOnly, "prompt_only"}}};
};
template <>
struct Codec<plix::contracts::ProcedureArtifactFormat> : LenientEnumCodec<plix::contracts::ProcedureArtifactFormat> {};
template <>
struct Codec<plix::contracts::ProcedureStep> : JsonRecordCodec<plix::contracts::ProcedureStep> {};
template <>
struct Codec<plix::contracts::ProcedureVerification> : JsonRecordCodec<plix::contracts::ProcedureVerification> {};
template <>
struct Codec<plix::contracts::ProcedureArtifact> : JsonRecordCodec<plix::contracts::ProcedureArtifact> {};
}  // namespace kestovan::base

KESTOVAN_EXTERN_RECORD(plix::contracts::ProcedureArtifact);
