#pragma once
// The records exchanged with the Tessik inference service: the request the system sends and
// the answer it reads. Their JSON form is fixed for the whole system: members in declaration
// order, compact, `null` for an empty member unless it is left out, objects inside generic
// values sorted by key. The service's `ToolCall` and `TokenUsage` are its own records, apart
// from the shared records of the same names.

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/base/uuid.hpp"

namespace tessik::provider_api {

namespace base = kestovan::base;
using Json = nlohmann::json;

// Reads nest at most this deep, the record's own object counted as the first level.
inline constexpr std::size_t kMaxReadDepth = 128;

enum class BackendKind : std::uint8_t { LlamaCpp, Vllm, OpenRouter, Anthropic, OpenAi, NvidiaNim };

}  // namespace tessik::provider_api

template <>
struct kestovan::base::EnumNames<tessik::provider_api::BackendKind> {
  using E = tessik::provider_api::BackendKind;
  static constexpr std::array<EnumName<E>, 6> names = {{{E::LlamaCpp, "llama_cpp"},
                                                        {E::Vllm, "vllm"},
                                                        {E::OpenRouter, "open_router"},
                                                        {E::Anthropic, "anthropic"},
                                                        {E::OpenAi, "open_ai"},
                                                        {E::NvidiaNim, "nvidia_nim"}}};
};

// A plain string, or on reading also `{"<value>": null}`.
template <>
struct kestovan::base::Codec<tessik::provider_api::BackendKind> {
  static DecodeStatus read(const Value& v, tessik::provider_api::BackendKind& out);
  static Value write(const tessik::provider_api::BackendKind& k, const WriteCtx&) {
    return Value::from_string(std::string(enum_to_string(k)));
  }
};

namespace tessik::provider_api {

// ---------------------------------------------------------------- request

struct SessionRef {
  std::optional<std::string> agent_id;
  std::optional<std::string> turn_id;
  static constexpr std::string_view record_name = "SessionRef";
  static constexpr auto fields =
      base::record_fields(base::field("agent_id", &SessionRef::agent_id), base::field("turn_id", &SessionRef::turn_id));
  friend bool operator==(const SessionRef&, const SessionRef&) = default;
};

struct ModelHint {
  std::optional<std::string> policy;
  std::optional<std::string> hint;
  static constexpr std::string_view record_name = "ModelHint";
  static constexpr auto fields =
      base::record_fields(base::field("policy", &ModelHint::policy), base::field("hint", &ModelHint::hint));
  friend bool operator==(const ModelHint&, const ModelHint&) = default;
};

struct ChatMessage {
  std::string role;
  std::string content;
  static constexpr std::string_view record_name = "ChatMessage";
  static constexpr auto fields = base::record_fields(base::field("role", &ChatMessage::role).required(),
                                                     base::field("content", &ChatMessage::content).required());
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct GraphContext {
  std::vector<std::string> episodic;
  std::vector<std::string> semantic;
  std::vector<std::string> procedural;
  static constexpr std::string_view record_name = "GraphContext";
  static constexpr auto fields = base::record_fields(base::field("episodic", &GraphContext::episodic),
                                                     base::field("semantic", &GraphContext::semantic),
                                                     base::field("procedural", &GraphContext::procedural));
  friend bool operator==(const GraphContext&, const GraphContext&) = default;
};

struct ToolContract {
  std::string name;
  std::optional<Json> input_schema;  // a JSON Schema of the arguments
  static constexpr std::string_view record_name = "ToolContract";
  static constexpr auto fields = base::record_fields(base::field("name", &ToolContract::name).required(),
                                                     base::field("input_schema", &ToolContract::input_schema));
  friend bool operator==(const ToolContract&, const ToolContract&) = default;
};

struct Constraints {
  std::optional<Json> json_schema;
  std::optional<std::string> grammar;
  std::vector<ToolContract> tool_contracts;
  static constexpr std::string_view record_name = "Constraints";
  static constexpr auto fields = base::record_fields(base::field("json_schema", &Constraints::json_schema),
                                                     base::field("grammar", &Constraints::grammar),
                                                     base::field("tool_contracts", &Constraints::tool_contracts));
  friend bool operator==(const Constraints&, const Constraints&) = default;
};

struct Policy {
  std::vector<std::string> allow_tools;
  std::vector<std::string> deny_tools;
  std::optional<std::uint32_t> max_repair_attempts;
  std::optional<bool> suppress_tools_for_turn;
  static constexpr std::string_view record_name = "Policy";
  static constexpr auto fields = base::record_fields(
      base::field("allow_tools", &Policy::allow_tools), base::field("deny_tools", &Policy::deny_tools),
      base::field("max_repair_attempts", &Policy::max_repair_attempts),
      base::field("suppress_tools_for_turn", &Policy::suppress_tools_for_turn).omit_if_absent());
  friend bool operator==(const Policy&, const Policy&) = default;
};

struct PlannerContextHints {
  std::optional<bool> repo_intelligence_mcp_ready;
  std::optional<std::string> context_freshness;
  std::optional<bool> freshness_known_at_plan_time;
  std::optional<bool> impact_considered_prior_to_run;
  static constexpr std::string_view record_name = "PlannerContextHints";
  static constexpr auto fields = base::record_fields(
      base::field("repo_intelligence_mcp_ready", &PlannerContextHints::repo_intelligence_mcp_ready).omit_if_absent(),
      base::field("context_freshness", &PlannerContextHints::context_freshness).omit_if_absent(),
      base::field("freshness_known_at_plan_time", &PlannerContextHints::freshness_known_at_plan_time).omit_if_absent(),
      base::field("impact_considered_prior_to_run", &PlannerContextHints::impact_considered_prior_to_run)
          .omit_if_absent()
          .alias("impact_considered_before_execute"));
  friend bool operator==(const PlannerContextHints&, const PlannerContextHints&) = default;
};

struct WorkflowStickyState {
  bool enabled = false;
  std::vector<std::string> tool_names;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> expires_at_unix_ms;
  bool clear_on_plain_chat = false;
  static constexpr std::string_view record_name = "WorkflowStickyState";
  static constexpr auto fields =
      base::record_fields(base::field("enabled", &WorkflowStickyState::enabled),
                          base::field("tool_names", &WorkflowStickyState::tool_names),
                          base::field("reason", &WorkflowStickyState::reason).omit_if_absent(),
                          base::field("expires_at_unix_ms", &WorkflowStickyState::expires_at_unix_ms).omit_if_absent(),
                          base::field("clear_on_plain_chat", &WorkflowStickyState::clear_on_plain_chat));
  friend bool operator==(const WorkflowStickyState&, const WorkflowStickyState&) = default;
};

// One repeated tool failure in the middle of a workflow.
struct ToolFailureFingerprint {
  std::string tool;
  std::string fingerprint;
  std::optional<std::string> last_detail;
  static constexpr std::string_view record_name = "ToolFailureFingerprint";
  static constexpr auto fields =
      base::record_fields(base::field("tool", &ToolFailureFingerprint::tool).required(),
                          base::field("fingerprint", &ToolFailureFingerprint::fingerprint).required(),
                          base::field("last_detail", &ToolFailureFingerprint::last_detail));
  friend bool operator==(const ToolFailureFingerprint&, const ToolFailureFingerprint&) = default;
};

struct MidWorkflowContext {
  std::vector<ToolFailureFingerprint> failure_events;
  static constexpr std::string_view record_name = "MidWorkflowContext";
  static constexpr auto fields =
      base::record_fields(base::field("failure_events", &MidWorkflowContext::failure_events));
  friend bool operator==(const MidWorkflowContext&, const MidWorkflowContext&) = default;
};

// Profile name to tool names; kept sorted, so it is written in one order.
using ToolPatchProfiles = std::map<std::string, std::vector<std::string>>;

struct InferRequest {
  base::Uuid request_id = base::Uuid::v4();  // a read without one gets a fresh id too
  std::optional<std::string> tenant_id;
  std::optional<SessionRef> session;
  ModelHint model;
  std::vector<ChatMessage> messages;
  std::optional<GraphContext> graph_context;
  Constraints constraints;
  Policy policy;
  std::vector<BackendKind> backend_preference;
  // The Plix engine's snapshot and repair records, as the JSON their owner writes.
  std::optional<Json> agent_snapshot;
  std::optional<Json> repair_context;
  std::optional<PlannerContextHints> planner_context_hints;
  std::optional<Json> tool_surface;
  std::optional<ToolPatchProfiles> tool_patch_profiles;
  std::optional<MidWorkflowContext> mid_workflow;
  std::optional<WorkflowStickyState> sticky_workflow;

  static constexpr std::string_view record_name = "InferRequest";
  static constexpr auto fields = base::record_fields(
      base::field("request_id", &InferRequest::request_id), base::field("tenant_id", &InferRequest::tenant_id),
      base::field("session", &InferRequest::session), base::field("model", &InferRequest::model),
      base::field("messages", &InferRequest::messages).required(),
      base::field("graph_context", &InferRequest::graph_context),
      base::field("constraints", &InferRequest::constraints), base::field("policy", &InferRequest::policy),
      base::field("backend_preference", &InferRequest::backend_preference),
      base::field("agent_snapshot", &InferRequest::agent_snapshot),
      base::field("repair_context", &InferRequest::repair_context),
      base::field("planner_context_hints", &InferRequest::planner_context_hints),
      base::field("tool_surface", &InferRequest::tool_surface).omit_if_absent(),
      base::field("tool_patch_profiles", &InferRequest::tool_patch_profiles).omit_if_absent(),
      base::field("mid_workflow", &InferRequest::mid_workflow).omit_if_absent(),
      base::field("sticky_workflow", &InferRequest::sticky_workflow).omit_if_absent());
  friend bool operator==(const InferRequest&, const InferRequest&) = default;
};

// ---------------------------------------------------------------- response

struct ToolCall {
  std::string name;
  Json args;  // `null` is a value here
  static constexpr std::string_view record_name = "ToolCall";
  static constexpr auto fields = base::record_fields(base::field("name", &ToolCall::name).required(),
                                                     base::field("args", &ToolCall::args).required());
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<double> cost_usd;
  static constexpr std::string_view record_name = "TokenUsage";
  static constexpr auto fields =
      base::record_fields(base::field("input_tokens", &TokenUsage::input_tokens).required(),
                          base::field("output_tokens", &TokenUsage::output_tokens).required(),
                          base::field("cost_usd", &TokenUsage::cost_usd));
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

struct BackendInfo {
  BackendKind kind = BackendKind::LlamaCpp;
  std::string model;
  std::uint64_t latency_ms = 0;
  static constexpr std::string_view record_name = "BackendInfo";
  static constexpr auto fields = base::record_fields(base::field("kind", &BackendInfo::kind).required(),
                                                     base::field("model", &BackendInfo::model).required(),
                                                     base::field("latency_ms", &BackendInfo::latency_ms).required());
  friend bool operator==(const BackendInfo&, const BackendInfo&) = default;
};

struct ViolationDetail {
  std::string code;
  std::string message;
  std::string category;
  std::optional<std::string> path;
  static constexpr std::string_view record_name = "ViolationDetail";
  static constexpr auto fields = base::record_fields(base::field("code", &ViolationDetail::code).required(),
                                                     base::field("message", &ViolationDetail::message).required(),
                                                     base::field("category", &ViolationDetail::category),
                                                     base::field("path", &ViolationDetail::path));
  friend bool operator==(const ViolationDetail&, const ViolationDetail&) = default;
};

struct ValidationResult {
  bool schema_ok = false;
  bool tool_calls_ok = false;
  std::uint32_t repair_attempts = 0;
  std::vector<std::string> violations;
  std::vector<ViolationDetail> violation_details;
  static constexpr std::string_view record_name = "ValidationResult";
  static constexpr auto fields =
      base::record_fields(base::field("schema_ok", &ValidationResult::schema_ok).required(),
                          base::field("tool_calls_ok", &ValidationResult::tool_calls_ok).required(),
                          base::field("repair_attempts", &ValidationResult::repair_attempts).required(),
                          base::field("violations", &ValidationResult::violations),
                          base::field("violation_details", &ValidationResult::violation_details));
  friend bool operator==(const ValidationResult&, const ValidationResult&) = default;
};

struct InferOutput {
  std::string text;
  std::vector<ToolCall> tool_calls;
  std::optional<Json> structured;
  static constexpr std::string_view record_name = "InferOutput";
  static constexpr auto fields =
      base::record_fields(base::field("text", &InferOutput::text), base::field("tool_calls", &InferOutput::tool_calls),
                          base::field("structured", &InferOutput::structured));
  friend bool operator==(const InferOutput&, const InferOutput&) = default;
};

struct InferResponse {
  base::Uuid request_id;
  base::Uuid provider_trace_id;
  BackendInfo backend;
  InferOutput output;
  ValidationResult validation;
  TokenUsage usage;
  std::vector<std::string> decision_log;
  static constexpr std::string_view record_name = "InferResponse";
  static constexpr auto fields = base::record_fields(
      base::field("request_id", &InferResponse::request_id).required(),
      base::field("provider_trace_id", &InferResponse::provider_trace_id).required(),
      base::field("backend", &InferResponse::backend).required(),
      base::field("output", &InferResponse::output).required(),
      base::field("validation", &InferResponse::validation).required(), base::field("usage", &InferResponse::usage),
      base::field("decision_log", &InferResponse::decision_log));
  friend bool operator==(const InferResponse&, const InferResponse&) = default;
};

// ---------------------------------------------------------------- reading and writing

// A read error: the reader's message, with the key path where the fault lies.
using ReadError = base::DecodeError;

// The compact JSON text of a request: the HTTP body and the stored session baseline.
std::string write_infer_request(const InferRequest& request);
std::expected<InferRequest, ReadError> read_infer_request(std::string_view text);

std::expected<InferResponse, ReadError> read_infer_response(std::string_view body);
// From an already parsed payload (a streamed event), with the same rules.
std::expected<InferResponse, ReadError> read_infer_response(const Json& payload);

// A request member as a generic JSON value: the same members, null and omission rules as
// its text form, members in key order. The static fingerprint hashes these values.
template <class T>
Json value_form(const T& record) {
  return base::to_json_value(record);
}

// Reads any record of this library from text under the depth bound and the one-value rule.
template <class T>
std::expected<T, ReadError> read_record_text(std::string_view text);
// Whether the arrays and objects of the text nest no deeper than kMaxReadDepth.
bool within_read_depth(std::string_view text);
ReadError too_deep_error();

template <class T>
std::expected<T, ReadError> read_record_text(std::string_view text) {
  if (!within_read_depth(text)) return std::unexpected(too_deep_error());
  auto v = base::parse_json(text);
  if (!v) return std::unexpected(base::from_parse_error(v.error()));
  return base::from_value<T>(*v);
}

}  // namespace tessik::provider_api

KESTOVAN_EXTERN_RECORD(tessik::provider_api::InferRequest);
KESTOVAN_EXTERN_RECORD_READER(tessik::provider_api::InferResponse);
