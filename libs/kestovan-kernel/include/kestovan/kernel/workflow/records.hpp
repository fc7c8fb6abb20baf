#pragma once
// Workflow definitions and run records. A definition is an ordered list of steps, each
// sending a prompt built from its template to one agent; its JSON form is the file form of
// the workflows folder (pretty-printed with two spaces). Runs live in memory only.
//
//   auto wf = workflow::read_workflow_json(text);     // std::expected<Workflow, std::string>
//   std::string file = workflow::write_workflow_json(*wf);

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/base/tagged.hpp"
#include "kestovan/base/time.hpp"
#include "kestovan/types/agent_id.hpp"

namespace kestovan::kernel::workflow {

struct WorkflowIdTag {
  static constexpr std::string_view kName = "WorkflowId";
};
struct WorkflowRunIdTag {
  static constexpr std::string_view kName = "WorkflowRunId";
};
using WorkflowId = types::BasicId<WorkflowIdTag>;
using WorkflowRunId = types::BasicId<WorkflowRunIdTag>;

// Which agent a step talks to: by its id text or by its name. No tag of its own: the key
// present tells the forms apart, the id form first.
struct StepAgent {
  struct ById {
    std::string id;
    static constexpr auto fields = base::record_fields(base::field("id", &ById::id).required());
    friend bool operator==(const ById&, const ById&) = default;
  };
  struct ByName {
    std::string name;
    static constexpr auto fields = base::record_fields(base::field("name", &ByName::name).required());
    friend bool operator==(const ByName&, const ByName&) = default;
  };
  std::variant<ById, ByName> value;

  static StepAgent by_id(std::string id) { return {ById{std::move(id)}}; }
  static StepAgent by_name(std::string name) { return {ByName{std::move(name)}}; }
  friend bool operator==(const StepAgent&, const StepAgent&) = default;
};

struct StepModeAlternatives {
  struct Sequential {
    friend bool operator==(const Sequential&, const Sequential&) = default;
  };
  struct FanOut {
    friend bool operator==(const FanOut&, const FanOut&) = default;
  };
  struct Collect {
    friend bool operator==(const Collect&, const Collect&) = default;
  };
  struct Conditional {
    std::string condition;
    static constexpr auto fields = base::record_fields(base::field("condition", &Conditional::condition).required());
    friend bool operator==(const Conditional&, const Conditional&) = default;
  };
  struct Loop {
    std::uint32_t max_iterations = 0;
    std::string until;
    static constexpr auto fields = base::record_fields(base::field("max_iterations", &Loop::max_iterations).required(),
                                                       base::field("until", &Loop::until).required());
    friend bool operator==(const Loop&, const Loop&) = default;
  };
  struct Adaptive {
    std::uint32_t max_iterations = 0;
    std::optional<std::vector<std::string>> tool_allowlist;
    bool allow_subagents = true;
    std::optional<std::uint64_t> max_tokens;
    static constexpr auto fields = base::record_fields(
        base::field("max_iterations", &Adaptive::max_iterations).required(),
        base::field("tool_allowlist", &Adaptive::tool_allowlist),
        base::field("allow_subagents", &Adaptive::allow_subagents), base::field("max_tokens", &Adaptive::max_tokens));
    friend bool operator==(const Adaptive&, const Adaptive&) = default;
  };
  using Variant = std::variant<Sequential, FanOut, Collect, Conditional, Loop, Adaptive>;
};

// How a step runs: "sequential", "fan_out", "collect", or {"conditional": {...}},
// {"loop": {...}}, {"adaptive": {...}}.
struct StepMode : base::TaggedVariant<StepMode, StepModeAlternatives> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto tagged =
      base::externally_tagged<Variant>("sequential", "fan_out", "collect", "conditional", "loop", "adaptive")
          .named("StepMode");
};

struct ErrorModeAlternatives {
  struct Fail {
    friend bool operator==(const Fail&, const Fail&) = default;
  };
  struct Skip {
    friend bool operator==(const Skip&, const Skip&) = default;
  };
  struct Retry {
    std::uint32_t max_retries = 0;
    static constexpr auto fields = base::record_fields(base::field("max_retries", &Retry::max_retries).required());
    friend bool operator==(const Retry&, const Retry&) = default;
  };
  using Variant = std::variant<Fail, Skip, Retry>;
};

// What a failed step does: "fail", "skip" or {"retry": {"max_retries": N}}.
struct ErrorMode : base::TaggedVariant<ErrorMode, ErrorModeAlternatives> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto tagged = base::externally_tagged<Variant>("fail", "skip", "retry").named("ErrorMode");
};

struct AggregationStrategyAlternatives {
  struct Concatenate {
    std::string separator;
    static constexpr auto fields = base::record_fields(base::field("separator", &Concatenate::separator).required());
    friend bool operator==(const Concatenate&, const Concatenate&) = default;
  };
  struct JsonArray {
    friend bool operator==(const JsonArray&, const JsonArray&) = default;
  };
  struct Consensus {
    float threshold = 0;
    static constexpr auto fields = base::record_fields(base::field("threshold", &Consensus::threshold).required());
    friend bool operator==(const Consensus&, const Consensus&) = default;
  };
  struct BestOf {
    std::string evaluator_agent;
    std::string criteria;
    static constexpr auto fields =
        base::record_fields(base::field("evaluator_agent", &BestOf::evaluator_agent).required(),
                            base::field("criteria", &BestOf::criteria).required());
    friend bool operator==(const BestOf&, const BestOf&) = default;
  };
  struct Summarize {
    std::string summarizer_agent;
    std::optional<std::uint64_t> max_length;  // characters, asked for in the prompt only
    static constexpr auto fields =
        base::record_fields(base::field("summarizer_agent", &Summarize::summarizer_agent).required(),
                            base::field("max_length", &Summarize::max_length));
    friend bool operator==(const Summarize&, const Summarize&) = default;
  };
  struct Custom {
    std::string aggregator_agent;
    std::string aggregation_prompt;
    static constexpr auto fields =
        base::record_fields(base::field("aggregator_agent", &Custom::aggregator_agent).required(),
                            base::field("aggregation_prompt", &Custom::aggregation_prompt).required());
    friend bool operator==(const Custom&, const Custom&) = default;
  };
  using Variant = std::variant<Concatenate, JsonArray, Consensus, BestOf, Summarize, Custom>;
};

// How a collect step joins its outputs: {"type": "<strategy>", ...its fields}.
struct AggregationStrategy : base::TaggedVariant<AggregationStrategy, AggregationStrategyAlternatives> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto tagged = base::internally_tagged<Variant>("type", "concatenate", "json_array", "consensus",
                                                                  "best_of", "summarize", "custom")
                                     .named("AggregationStrategy")
                                     .duplicate_tag_is_error();
};

struct WorkflowStep {
  std::string name;
  StepAgent agent;
  std::string prompt_template;
  StepMode mode;
  std::uint64_t timeout_secs = 120;
  ErrorMode error_mode;
  std::optional<std::string> output_var;
  std::optional<AggregationStrategy> collect_aggregation;

  static constexpr auto fields = base::record_fields(
      base::field("name", &WorkflowStep::name).required(), base::field("agent", &WorkflowStep::agent).required(),
      base::field("prompt_template", &WorkflowStep::prompt_template).required(),
      base::field("mode", &WorkflowStep::mode).required(), base::field("timeout_secs", &WorkflowStep::timeout_secs),
      base::field("error_mode", &WorkflowStep::error_mode), base::field("output_var", &WorkflowStep::output_var),
      base::field("collect_aggregation", &WorkflowStep::collect_aggregation));
  friend bool operator==(const WorkflowStep&, const WorkflowStep&) = default;
};

// Reads a workflow id from text only, expecting "a formatted UUID string".
base::DecodeStatus read_workflow_id(const base::Value& v, WorkflowId& out);

struct Workflow {
  WorkflowId id;
  std::string name;
  std::string description;
  std::vector<WorkflowStep> steps;
  base::Timestamp created_at;

  static constexpr auto fields = base::record_fields(
      base::field("id", &Workflow::id).required().reader(&read_workflow_id),
      base::field("name", &Workflow::name).required(), base::field("description", &Workflow::description).required(),
      base::field("steps", &Workflow::steps).required(), base::field("created_at", &Workflow::created_at).required());
  friend bool operator==(const Workflow&, const Workflow&) = default;
};

// The definition file's text: the reader's error text with its line and column on failure.
std::expected<Workflow, std::string> read_workflow_json(std::string_view text);
// Pretty-printed with two spaces, keys in declaration order.
std::string write_workflow_json(const Workflow& workflow);

enum class WorkflowRunState : std::uint8_t { Pending, Running, Completed, Failed };

// One executed agent call of a run.
struct StepResult {
  std::string step_name;
  std::string agent_id;
  std::string agent_name;
  std::string output;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t duration_ms = 0;
  friend bool operator==(const StepResult&, const StepResult&) = default;
};

struct WorkflowRun {
  WorkflowRunId id;
  WorkflowId workflow_id;
  std::string workflow_name;
  std::string input;
  WorkflowRunState state = WorkflowRunState::Pending;
  std::vector<StepResult> step_results;
  std::optional<std::string> output;
  std::optional<std::string> error;
  base::Timestamp started_at;
  std::optional<base::Timestamp> completed_at;
};

}  // namespace kestovan::kernel::workflow

template <>
struct kestovan::base::EnumNames<kestovan::kernel::workflow::WorkflowRunState> {
  using E = kestovan::kernel::workflow::WorkflowRunState;
  static constexpr std::array<EnumName<E>, 4> names = {
      {{E::Pending, "pending"}, {E::Running, "running"}, {E::Completed, "completed"}, {E::Failed, "failed"}}};
};

template <>
struct kestovan::base::Codec<kestovan::kernel::workflow::StepAgent> {
  static DecodeStatus read(const Value& v, kestovan::kernel::workflow::StepAgent& out);
  static Value write(const kestovan::kernel::workflow::StepAgent& a, const WriteCtx& ctx);
};
template <>
struct kestovan::base::Codec<kestovan::kernel::workflow::StepMode> {
  static DecodeStatus read(const Value& v, kestovan::kernel::workflow::StepMode& out);
  static Value write(const kestovan::kernel::workflow::StepMode& m, const WriteCtx& ctx);
};
template <>
struct kestovan::base::Codec<kestovan::kernel::workflow::ErrorMode> {
  static DecodeStatus read(const Value& v, kestovan::kernel::workflow::ErrorMode& out);
  static Value write(const kestovan::kernel::workflow::ErrorMode& m, const WriteCtx& ctx);
};
template <>
struct kestovan::base::Codec<kestovan::kernel::workflow::AggregationStrategy> {
  static DecodeStatus read(const Value& v, kestovan::kernel::workflow::AggregationStrategy& out);
  static Value write(const kestovan::kernel::workflow::AggregationStrategy& s, const WriteCtx& ctx);
};

// Compiled once, in records.cpp.
KESTOVAN_EXTERN_RECORD(kestovan::kernel::workflow::WorkflowStep);
KESTOVAN_EXTERN_RECORD(kestovan::kernel::workflow::Workflow);
