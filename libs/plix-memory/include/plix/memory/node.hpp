#pragma once
// The graph-memory node: identity, category, importance, owner, project, one tagged payload,
// outgoing edges and extension data, with its JSON forms and constructors.

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/base/record_forms.hpp"
#include "kestovan/base/tagged.hpp"
#include "kestovan/base/uuid.hpp"
#include "kestovan/base/value.hpp"
#include "plix/contracts/assertion.hpp"
#include "plix/contracts/feature.hpp"
#include "plix/contracts/handoff.hpp"
#include "plix/contracts/learner.hpp"
#include "plix/contracts/mission.hpp"

namespace plix::memory {

namespace base = kestovan::base;
using contracts::Assertion;
using contracts::Feature;
using contracts::Handoff;
using contracts::Mission;

enum class MemoryCategory : std::uint8_t {
  Persona,
  Semantic,
  Episodic,
  Procedural,
  RuntimeState,
  Trajectory,
  Failure,
  Mission,
  Feature,
  Assertion,
  Handoff,
  Extension
};

enum class Sentiment : std::uint8_t { Positive, Neutral, Negative, Mixed };
enum class ProcedureType : std::uint8_t { ToolSequence, ResponsePattern, WorkflowStep, BehavioralRule };
enum class PersonaLayer : std::uint8_t { Base, Delta, Injection };
enum class PersonaSource : std::uint8_t { SystemDefault, UserConfigured, Evolved, Feedback, Injection };

// The display names printed in persona lines ("Base", "UserConfigured").
std::string persona_layer_name(PersonaLayer layer);
std::string persona_source_name(PersonaSource source);

// Field readers and writers of these records.
base::Value write_axis_scores(const std::unordered_map<std::string, float>& m, const base::WriteCtx& ctx);
base::DecodeStatus read_axis_scores(const base::Value& v, std::unordered_map<std::string, float>& out);
// Unix seconds from an integer, an RFC 3339 date-time or a decimal text.
base::DecodeStatus deserialize_updated_at(const base::Value& v, std::int64_t& out);

struct PlixEdge {
  base::Uuid target_id;
  std::string label;
  static constexpr std::string_view record_name = "PlixEdge";
  static constexpr auto fields =
      base::record_fields(base::field("target_id", &PlixEdge::target_id).required().reader(&base::read_uuid_text),
                          base::field("label", &PlixEdge::label).required());
  friend bool operator==(const PlixEdge&, const PlixEdge&) = default;
};

struct EpisodicNode {
  base::Uuid turn_id;
  std::int64_t timestamp = 0;
  std::vector<std::string> tool_calls;
  std::optional<std::string> delegation_to;
  std::optional<nlohmann::json> trace_event;
  std::uint32_t turn_index = 0;
  std::uint32_t user_message_tokens = 0;
  std::uint32_t assistant_response_tokens = 0;
  std::vector<std::string> tools_invoked;
  std::vector<std::string> persona_signals_emitted;
  std::optional<Sentiment> sentiment;
  bool flagged = false;
  std::string conversation_id;
  std::optional<std::string> follows_episode_id;
  std::optional<std::string> user_message;
  std::optional<std::string> assistant_response;
  std::vector<std::string> tags;
  std::optional<std::string> vitals_gate;
  std::optional<std::string> vitals_phase;
  std::optional<float> vitals_trust;

  static constexpr std::string_view record_name = "EpisodicNode";
  static constexpr auto fields = base::record_fields(
      base::field("turn_id", &EpisodicNode::turn_id).required().reader(&base::read_uuid_text),
      base::field("timestamp", &EpisodicNode::timestamp).required(),
      base::field("tool_calls", &EpisodicNode::tool_calls), base::field("delegation_to", &EpisodicNode::delegation_to),
      base::field("trace_event", &EpisodicNode::trace_event).omit_if_absent(),
      base::field("turn_index", &EpisodicNode::turn_index),
      base::field("user_message_tokens", &EpisodicNode::user_message_tokens),
      base::field("assistant_response_tokens", &EpisodicNode::assistant_response_tokens),
      base::field("tools_invoked", &EpisodicNode::tools_invoked),
      base::field("persona_signals_emitted", &EpisodicNode::persona_signals_emitted),
      base::field("sentiment", &EpisodicNode::sentiment), base::field("flagged", &EpisodicNode::flagged),
      base::field("conversation_id", &EpisodicNode::conversation_id),
      base::field("follows_episode_id", &EpisodicNode::follows_episode_id),
      base::field("user_message", &EpisodicNode::user_message).omit_if_absent(),
      base::field("assistant_response", &EpisodicNode::assistant_response).omit_if_absent(),
      base::field("tags", &EpisodicNode::tags).skip_if(+[](const std::vector<std::string>& t) { return t.empty(); }),
      base::field("vitals_gate", &EpisodicNode::vitals_gate).omit_if_absent(),
      base::field("vitals_phase", &EpisodicNode::vitals_phase).omit_if_absent(),
      base::field("vitals_trust", &EpisodicNode::vitals_trust)
          .reader(&base::read_opt_finite_f32)
          .writer(&base::write_opt_f32_shortest)
          .omit_if_absent());
  friend bool operator==(const EpisodicNode&, const EpisodicNode&) = default;
};

struct SemanticNode {
  std::string fact;
  float confidence = 0.7F;
  base::Uuid source_turn_id;
  std::optional<std::string> topic_cluster;
  std::string source_episode_id;
  std::vector<std::string> contradiction_ids;
  std::uint64_t last_referenced_at = 0;
  std::uint32_t reference_count = 0;
  bool decay_eligible = true;
  std::vector<std::string> tags;
  std::uint32_t recurrence_count = 0;
  std::uint32_t last_ref_snapshot = 0;

  static constexpr std::string_view record_name = "SemanticNode";
  static constexpr auto fields = base::record_fields(
      base::field("fact", &SemanticNode::fact).required(),
      base::field("confidence", &SemanticNode::confidence)
          .reader(&base::read_finite_f32)
          .writer(&base::write_f32_shortest),
      base::field("source_turn_id", &SemanticNode::source_turn_id).required().reader(&base::read_uuid_text),
      base::field("topic_cluster", &SemanticNode::topic_cluster),
      base::field("source_episode_id", &SemanticNode::source_episode_id),
      base::field("contradiction_ids", &SemanticNode::contradiction_ids),
      base::field("last_referenced_at", &SemanticNode::last_referenced_at),
      base::field("reference_count", &SemanticNode::reference_count),
      base::field("decay_eligible", &SemanticNode::decay_eligible), base::field("tags", &SemanticNode::tags),
      base::field("recurrence_count", &SemanticNode::recurrence_count),
      base::field("_last_ref_snapshot", &SemanticNode::last_ref_snapshot));
  friend bool operator==(const SemanticNode&, const SemanticNode&) = default;
};

struct ProceduralNode {
  std::string pattern_name;
  base::Bytes compiled_graph;
  std::vector<std::string> tool_sequence;
  std::optional<float> confidence;
  ProcedureType procedure_type = ProcedureType::ToolSequence;
  std::vector<std::string> trigger_conditions;
  std::uint32_t success_count = 0;
  std::uint32_t failure_count = 0;
  float success_rate = 0.5F;
  std::uint64_t last_invoked_at = 0;
  std::vector<std::string> reinforcement_episode_ids;
  std::vector<std::string> suppression_episode_ids;
  std::uint32_t patch_version = 0;
  std::optional<float> fitness;
  std::vector<std::string> declared_reads;
  bool retired = false;
  std::string label;
  std::optional<std::string> trace_id;
  std::uint32_t pattern_observation_count = 0;
  bool prompt_eligible = true;

  static constexpr std::string_view record_name = "ProceduralNode";
  static constexpr auto fields = base::record_fields(
      base::field("pattern_name", &ProceduralNode::pattern_name).required(),
      base::field("compiled_graph", &ProceduralNode::compiled_graph)
          .writer(+[](const base::Bytes& b, const base::WriteCtx&) {
            base::Value a = base::Value::array();
            for (auto byte : b) a.items.push_back(base::Value::from_uint(byte));
            return a;
          }),
      base::field("tool_sequence", &ProceduralNode::tool_sequence).skip_if(+[](const std::vector<std::string>& t) {
        return t.empty();
      }),
      base::field("confidence", &ProceduralNode::confidence)
          .reader(&base::read_opt_finite_f32)
          .writer(&base::write_opt_f32_shortest)
          .omit_if_absent(),
      base::field("procedure_type", &ProceduralNode::procedure_type),
      base::field("trigger_conditions", &ProceduralNode::trigger_conditions),
      base::field("success_count", &ProceduralNode::success_count),
      base::field("failure_count", &ProceduralNode::failure_count),
      base::field("success_rate", &ProceduralNode::success_rate)
          .reader(&base::read_finite_f32)
          .writer(&base::write_f32_shortest),
      base::field("last_invoked_at", &ProceduralNode::last_invoked_at),
      base::field("reinforcement_episode_ids", &ProceduralNode::reinforcement_episode_ids),
      base::field("suppression_episode_ids", &ProceduralNode::suppression_episode_ids),
      base::field("patch_version", &ProceduralNode::patch_version),
      base::field("fitness", &ProceduralNode::fitness)
          .reader(&base::read_opt_finite_f32)
          .writer(&base::write_opt_f32_shortest),
      base::field("declared_reads", &ProceduralNode::declared_reads), base::field("retired", &ProceduralNode::retired),
      base::field("label", &ProceduralNode::label), base::field("trace_id", &ProceduralNode::trace_id).omit_if_absent(),
      base::field("pattern_observation_count", &ProceduralNode::pattern_observation_count),
      base::field("prompt_eligible", &ProceduralNode::prompt_eligible));
  friend bool operator==(const ProceduralNode&, const ProceduralNode&) = default;
};

struct StrengthEvent {
  float delta = 0;
  std::string reason;
  std::string episode_id;
  std::uint64_t timestamp = 0;
  static constexpr std::string_view record_name = "StrengthEvent";
  static constexpr auto fields = base::record_fields(base::field("delta", &StrengthEvent::delta)
                                                         .required()
                                                         .reader(&base::read_finite_f32)
                                                         .writer(&base::write_f32_shortest),
                                                     base::field("reason", &StrengthEvent::reason).required(),
                                                     base::field("episode_id", &StrengthEvent::episode_id).required(),
                                                     base::field("timestamp", &StrengthEvent::timestamp).required());
  friend bool operator==(const StrengthEvent&, const StrengthEvent&) = default;
};

struct PersonaNode {
  std::string trait_name;
  float strength = 0;
  std::vector<base::Uuid> learned_from;
  PersonaLayer layer = PersonaLayer::Base;
  PersonaSource source = PersonaSource::UserConfigured;
  float strength_floor = 0;
  bool locked = false;
  float relevance_score = 0;
  std::vector<std::string> provenance_episode_ids;
  std::vector<StrengthEvent> evolution_log;
  std::unordered_map<std::string, float> axis_scores;
  std::uint32_t evolution_cycle = 0;
  std::string last_evolved;
  std::string agent_id;
  std::vector<std::string> dominant_axes;

  static constexpr std::string_view record_name = "PersonaNode";
  static constexpr auto fields = base::record_fields(
      base::field("trait_name", &PersonaNode::trait_name).required(),
      base::field("strength", &PersonaNode::strength)
          .required()
          .reader(&base::read_finite_f32)
          .writer(&base::write_f32_shortest),
      base::field("learned_from", &PersonaNode::learned_from).reader(&base::read_uuid_list),
      base::field("layer", &PersonaNode::layer), base::field("source", &PersonaNode::source),
      base::field("strength_floor", &PersonaNode::strength_floor)
          .reader(&base::read_finite_f32)
          .writer(&base::write_f32_shortest),
      base::field("locked", &PersonaNode::locked),
      base::field("relevance_score", &PersonaNode::relevance_score)
          .reader(&base::read_finite_f32)
          .writer(&base::write_f32_shortest),
      base::field("provenance_episode_ids", &PersonaNode::provenance_episode_ids),
      base::field("evolution_log", &PersonaNode::evolution_log),
      base::field("axis_scores", &PersonaNode::axis_scores).reader(&read_axis_scores).writer(&write_axis_scores),
      base::field("evolution_cycle", &PersonaNode::evolution_cycle),
      base::field("last_evolved", &PersonaNode::last_evolved), base::field("agent_id", &PersonaNode::agent_id),
      base::field("dominant_axes", &PersonaNode::dominant_axes));
  friend bool operator==(const PersonaNode&, const PersonaNode&) = default;
};

struct RuntimeStateNode {
  std::string agent_id;
  std::uint64_t turn_count = 0;
  std::uint64_t last_extraction_at_turn = 0;
  std::optional<std::string> persona_snapshot_json;
  std::int64_t updated_at = 0;
  static constexpr std::string_view record_name = "RuntimeStateNode";
  static constexpr auto fields = base::record_fields(
      base::field("agent_id", &RuntimeStateNode::agent_id).required(),
      base::field("turn_count", &RuntimeStateNode::turn_count),
      base::field("last_extraction_at_turn", &RuntimeStateNode::last_extraction_at_turn).alias("last_extraction_turn"),
      base::field("persona_snapshot_json", &RuntimeStateNode::persona_snapshot_json).alias("last_persona_prompt"),
      base::field("updated_at", &RuntimeStateNode::updated_at).reader(&deserialize_updated_at));
  friend bool operator==(const RuntimeStateNode&, const RuntimeStateNode&) = default;
};

struct TrajectoryNode {
  base::Uuid episode_id;
  std::int64_t recorded_at = 0;
  std::string session_id;
  std::optional<std::string> project_id;
  std::optional<std::string> plix_source_hash;
  contracts::TrajectoryOutcome outcome = contracts::TrajectoryOutcome::Success;
  std::vector<contracts::TrajectoryStep> steps;
  std::uint64_t duration_ms = 0;
  std::optional<nlohmann::json> frame_vars;
  std::optional<float> fitness_delta;
  static constexpr std::string_view record_name = "TrajectoryNode";
  static constexpr auto fields = base::record_fields(
      base::field("episode_id", &TrajectoryNode::episode_id).required().reader(&base::read_uuid_text),
      base::field("recorded_at", &TrajectoryNode::recorded_at).required(),
      base::field("session_id", &TrajectoryNode::session_id), base::field("project_id", &TrajectoryNode::project_id),
      base::field("plix_source_hash", &TrajectoryNode::plix_source_hash),
      base::field("outcome", &TrajectoryNode::outcome).required(), base::field("steps", &TrajectoryNode::steps),
      base::field("duration_ms", &TrajectoryNode::duration_ms),
      base::field("frame_vars", &TrajectoryNode::frame_vars).omit_if_absent(),
      base::field("fitness_delta", &TrajectoryNode::fitness_delta)
          .reader(&base::read_opt_finite_f32)
          .writer(&base::write_opt_f32_shortest)
          .omit_if_absent());
  friend bool operator==(const TrajectoryNode&, const TrajectoryNode&) = default;
};

struct FailureNode {
  std::int64_t recorded_at = 0;
  std::string source;
  std::optional<std::string> tool_name;
  std::optional<std::string> source_namespace;
  std::optional<std::string> source_tool;
  std::string message;
  std::optional<std::string> session_id;
  static constexpr std::string_view record_name = "FailureNode";
  static constexpr auto fields = base::record_fields(
      base::field("recorded_at", &FailureNode::recorded_at).required(),
      base::field("source", &FailureNode::source).required(), base::field("tool_name", &FailureNode::tool_name),
      base::field("source_namespace", &FailureNode::source_namespace).omit_if_absent(),
      base::field("source_tool", &FailureNode::source_tool).omit_if_absent(),
      base::field("message", &FailureNode::message).required(), base::field("session_id", &FailureNode::session_id));
  friend bool operator==(const FailureNode&, const FailureNode&) = default;
};

struct ExtensionNode {
  std::string kind;
  std::uint32_t schema_version = 0;
  nlohmann::json payload;
  static constexpr std::string_view record_name = "Extension";
  static constexpr auto fields =
      base::record_fields(base::field("kind", &ExtensionNode::kind).required(),
                          base::field("schema_version", &ExtensionNode::schema_version).required(),
                          base::field("payload", &ExtensionNode::payload).required());
  friend bool operator==(const ExtensionNode&, const ExtensionNode&);
};

// The payload kinds whose record sits under a member named like the kind.
struct RuntimeStatePayload {
  RuntimeStateNode runtime_state;
  static constexpr std::string_view record_name = "RuntimeState";
  static constexpr auto fields =
      base::record_fields(base::field("runtime_state", &RuntimeStatePayload::runtime_state).required());
  friend bool operator==(const RuntimeStatePayload&, const RuntimeStatePayload&) = default;
};
struct TrajectoryPayload {
  TrajectoryNode trajectory;
  static constexpr std::string_view record_name = "Trajectory";
  static constexpr auto fields =
      base::record_fields(base::field("trajectory", &TrajectoryPayload::trajectory).required());
  friend bool operator==(const TrajectoryPayload&, const TrajectoryPayload&) = default;
};
struct FailurePayload {
  FailureNode failure;
  static constexpr std::string_view record_name = "Failure";
  static constexpr auto fields = base::record_fields(base::field("failure", &FailurePayload::failure).required());
  friend bool operator==(const FailurePayload&, const FailurePayload&) = default;
};
struct MissionPayload {
  Mission mission;
  static constexpr std::string_view record_name = "Mission";
  static constexpr auto fields = base::record_fields(base::field("mission", &MissionPayload::mission).required());
  friend bool operator==(const MissionPayload&, const MissionPayload&) = default;
};

struct FeaturePayload {
  Feature feature;
  static constexpr std::string_view record_name = "Feature";
  static constexpr auto fields = base::record_fields(base::field("feature", &FeaturePayload::feature).required());
  friend bool operator==(const FeaturePayload&, const FeaturePayload&) = default;
};
struct AssertionPayload {
  Assertion assertion;
  static constexpr std::string_view record_name = "Assertion";
  static constexpr auto fields = base::record_fields(base::field("assertion", &AssertionPayload::assertion).required());
  friend bool operator==(const AssertionPayload&, const AssertionPayload&) = default;
};
struct HandoffPayload {
  Handoff handoff;
  static constexpr std::string_view record_name = "Handoff";
  static constexpr auto fields = base::record_fields(base::field("handoff", &HandoffPayload::handoff).required());
  friend bool operator==(const HandoffPayload&, const HandoffPayload&) = default;
};

struct PlixNodeTypeAlternatives {
  using Variant =
      std::variant<EpisodicNode, SemanticNode, ProceduralNode, PersonaNode, RuntimeStatePayload, TrajectoryPayload,
                   FailurePayload, MissionPayload, FeaturePayload, AssertionPayload, HandoffPayload, ExtensionNode>;
};

struct PlixNodeType : base::TaggedVariant<PlixNodeType, PlixNodeTypeAlternatives> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto tagged = base::internally_tagged<Variant>(
                                     "type", "episode", "semantic", "procedural", "persona", "runtime_state",
                                     "trajectory", "failure", "mission", "feature", "assertion", "handoff", "extension")
                                     .named("PlixNodeType")
                                     .duplicate_tag_is_error();
  // The text of `type`.
  std::string_view kind_name() const { return tag(); }
};

MemoryCategory category_of(const PlixNodeType& node_type);

struct PlixMemoryNode {
  base::Uuid id;
  MemoryCategory memory_category = MemoryCategory::Episodic;
  float importance_score = 0.5F;
  std::string agent_id;
  std::optional<std::string> project_id;
  PlixNodeType node_type;
  std::vector<PlixEdge> edges;
  std::optional<nlohmann::json> plugin_data;

  static constexpr std::string_view record_name = "PlixMemoryNode";
  static constexpr auto fields = base::record_fields(
      base::field("id", &PlixMemoryNode::id).required(),
      base::field("memory_category", &PlixMemoryNode::memory_category),
      base::field("importance_score", &PlixMemoryNode::importance_score).writer(&base::write_f32_shortest),
      base::field("agent_id", &PlixMemoryNode::agent_id),
      base::field("project_id", &PlixMemoryNode::project_id).omit_if_absent(),
      base::field("node_type", &PlixMemoryNode::node_type).required(), base::field("edges", &PlixMemoryNode::edges),
      base::field("plugin_data", &PlixMemoryNode::plugin_data).omit_if_absent());
  friend bool operator==(const PlixMemoryNode&, const PlixMemoryNode&);

  static PlixMemoryNode new_episode(const base::Uuid& turn_id, std::int64_t timestamp,
                                    std::vector<std::string> tool_calls, std::optional<std::string> delegation_to,
                                    std::optional<nlohmann::json> trace_event);
  // The callers' argument order: the source turn before the confidence.
  static PlixMemoryNode new_fact(std::string fact, const base::Uuid& source_turn_id, float confidence);
  static PlixMemoryNode new_pattern(std::string pattern_name, base::Bytes compiled_graph);
  static PlixMemoryNode new_procedural_tools(std::string pattern_name, std::vector<std::string> tool_sequence,
                                             float confidence);
  static PlixMemoryNode new_persona(std::string trait_name, float strength, std::vector<base::Uuid> learned_from);
  // The one constructor that sets an owner.
  static PlixMemoryNode new_trajectory(TrajectoryNode trajectory, std::string agent_id);
  static PlixMemoryNode new_loop_guard_failure(std::string_view detail, std::optional<std::string> tool_name,
                                               std::string message, std::optional<std::string> session_id);
  static PlixMemoryNode new_agent_loop_precheck_failure(std::string_view detail, std::string tool_name,
                                                        std::string message, std::optional<std::string> session_id);
  static PlixMemoryNode new_tool_execution_failure_with_source(std::string tool_name, std::string message,
                                                               std::optional<std::string> session_id,
                                                               std::optional<std::string> source_namespace,
                                                               std::optional<std::string> source_tool);
  static PlixMemoryNode new_plix_runtime_graph_validation_failure(std::string message,
                                                                  std::optional<std::string> session_id);
};

// The stored JSON text. Fails, naming the field, where a float the reader requires as a number
// is not finite (it would be written as null and the node could not be read back).
std::expected<std::string, std::string> node_to_json(const PlixMemoryNode& node, int indent = -1);
// Reads a node from JSON text or a parsed value (category derived when absent, project trimmed).
std::expected<PlixMemoryNode, base::DecodeError> node_from_json(std::string_view text);
std::expected<PlixMemoryNode, base::DecodeError> node_from_json_value(const nlohmann::json& value);

}  // namespace plix::memory

namespace kestovan::base {

#define PLIX_MEMORY_ENUM(E, N, ...)                                      \
  template <>                                                            \
  struct EnumNames<plix::memory::E> {                                    \
    using T = plix::memory::E;                                           \
    static constexpr std::array<EnumName<T>, N> names = {{__VA_ARGS__}}; \
  };                                                                     \
  template <>                                                            \
  struct Codec<plix::memory::E> : LenientEnumCodec<plix::memory::E> {}

PLIX_MEMORY_ENUM(MemoryCategory, 12, {T::Persona, "persona"}, {T::Semantic, "semantic"}, {T::Episodic, "episodic"},
                 {T::Procedural, "procedural"}, {T::RuntimeState, "runtime_state"}, {T::Trajectory, "trajectory"},
                 {T::Failure, "failure"}, {T::Mission, "mission"}, {T::Feature, "feature"}, {T::Assertion, "assertion"},
                 {T::Handoff, "handoff"}, {T::Extension, "extension"});
PLIX_MEMORY_ENUM(Sentiment, 4, {T::Positive, "positive"}, {T::Neutral, "neutral"}, {T::Negative, "negative"},
                 {T::Mixed, "mixed"});
PLIX_MEMORY_ENUM(ProcedureType, 4, {T::ToolSequence, "tool_sequence"}, {T::ResponsePattern, "response_pattern"},
                 {T::WorkflowStep, "workflow_step"}, {T::BehavioralRule, "behavioral_rule"});
PLIX_MEMORY_ENUM(PersonaLayer, 3, {T::Base, "base"}, {T::Delta, "delta"}, {T::Injection, "injection"});
PLIX_MEMORY_ENUM(PersonaSource, 5, {T::SystemDefault, "system_default"}, {T::UserConfigured, "user_configured"},
                 {T::Evolved, "evolved"}, {T::Feedback, "feedback"}, {T::Injection, "injection"});

#undef PLIX_MEMORY_ENUM

// Read through the wire form: category derived when absent, importance 0.5, project trimmed.
template <>
struct Codec<plix::memory::PlixMemoryNode> {
  static constexpr bool json_positions = true;
  static DecodeStatus read(const Value& v, plix::memory::PlixMemoryNode& out);
  static Value write(const plix::memory::PlixMemoryNode& n, const WriteCtx& ctx);
  static void emit(ValueWriter& w, const plix::memory::PlixMemoryNode& n, const WriteCtx& ctx);
};

template <>
struct Codec<plix::memory::PlixNodeType> {
  static constexpr bool json_positions = true;
  // Defined in node.cpp: the tagged reader and writer are compiled once.
  static DecodeStatus read(const Value& v, plix::memory::PlixNodeType& out);
  static Value write(const plix::memory::PlixNodeType& t, const WriteCtx& ctx);
  static void emit(ValueWriter& w, const plix::memory::PlixNodeType& t, const WriteCtx& ctx);
};

}  // namespace kestovan::base
