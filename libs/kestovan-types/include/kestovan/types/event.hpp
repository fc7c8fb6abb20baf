#pragma once
// The record that travels on the kernel's event bus: who sent it, whom it is for, and what
// happened. Events are only ever written out (compact JSON on the API's event streams); no
// reader exists on purpose.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/base/record_forms.hpp"
#include "kestovan/base/tagged.hpp"
#include "kestovan/base/time.hpp"
#include "kestovan/base/uuid.hpp"
#include "kestovan/base/value.hpp"
#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/orchestration_trace.hpp"

namespace kestovan::types {

// ---------------------------------------------------------------- target

struct EventTargetAlternatives {
  struct Agent {
    AgentId id;
    static constexpr auto fields = base::record_fields(base::field("value", &Agent::id));
  };
  struct Broadcast {};
  struct Pattern {
    std::string pattern;
    static constexpr auto fields = base::record_fields(base::field("value", &Pattern::pattern));
  };
  struct System {};

  using Variant = std::variant<Agent, Broadcast, Pattern, System>;
};

// Written {"type": "<Name>"}, with the agent id or the pattern under "value".
struct EventTarget : base::TaggedVariant<EventTarget, EventTargetAlternatives> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto tagged = base::internally_tagged<Variant>("type", "Agent", "Broadcast", "Pattern", "System");
};

// ---------------------------------------------------------------- payload records

enum class MessageRole : std::uint8_t { User, Agent, System, Tool };
enum class MemoryOperation : std::uint8_t { Created, Updated, Deleted };

}  // namespace kestovan::types

template <>
struct kestovan::base::EnumNames<kestovan::types::MessageRole> {
  using E = kestovan::types::MessageRole;
  static constexpr std::array<EnumName<E>, 4> names = {
      {{E::User, "user"}, {E::Agent, "agent"}, {E::System, "system"}, {E::Tool, "tool"}}};
};

template <>
struct kestovan::base::EnumNames<kestovan::types::MemoryOperation> {
  using E = kestovan::types::MemoryOperation;
  static constexpr std::array<EnumName<E>, 3> names = {
      {{E::Created, "created"}, {E::Updated, "updated"}, {E::Deleted, "deleted"}}};
};

namespace kestovan::types {

// Names shown where an event is described in words ("User", "Created"), unlike the
// lower-case JSON strings.
std::string_view display_name(MessageRole role);
std::string_view display_name(MemoryOperation op);

struct AgentMessage {
  std::string content;
  std::map<std::string, nlohmann::json> metadata;
  MessageRole role = MessageRole::User;

  static constexpr auto fields =
      base::record_fields(base::field("content", &AgentMessage::content),
                          base::field("metadata", &AgentMessage::metadata), base::field("role", &AgentMessage::role));
};

struct ToolOutput {
  std::string tool_id;
  std::string tool_use_id;
  std::string content;
  bool success = false;
  std::uint64_t execution_time_ms = 0;

  static constexpr auto fields = base::record_fields(
      base::field("tool_id", &ToolOutput::tool_id), base::field("tool_use_id", &ToolOutput::tool_use_id),
      base::field("content", &ToolOutput::content), base::field("success", &ToolOutput::success),
      base::field("execution_time_ms", &ToolOutput::execution_time_ms));
};

struct MemoryDelta {
  MemoryOperation operation = MemoryOperation::Created;
  std::string key;
  AgentId agent_id;

  static constexpr auto fields =
      base::record_fields(base::field("operation", &MemoryDelta::operation), base::field("key", &MemoryDelta::key),
                          base::field("agent_id", &MemoryDelta::agent_id));
};

// Each variant of the three notice families below is written as one object whose first
// key "event" names the variant, followed by its fields.

struct LifecycleEventAlternatives {
  struct Spawned {
    AgentId agent_id;
    std::string name;
    static constexpr auto fields =
        base::record_fields(base::field("agent_id", &Spawned::agent_id), base::field("name", &Spawned::name));
  };
  struct Started {
    AgentId agent_id;
    static constexpr auto fields = base::record_fields(base::field("agent_id", &Started::agent_id));
  };
  struct Suspended {
    AgentId agent_id;
    static constexpr auto fields = base::record_fields(base::field("agent_id", &Suspended::agent_id));
  };
  struct Resumed {
    AgentId agent_id;
    static constexpr auto fields = base::record_fields(base::field("agent_id", &Resumed::agent_id));
  };
  struct Terminated {
    AgentId agent_id;
    std::string reason;
    static constexpr auto fields =
        base::record_fields(base::field("agent_id", &Terminated::agent_id), base::field("reason", &Terminated::reason));
  };
  struct Crashed {
    AgentId agent_id;
    std::string error;
    static constexpr auto fields =
        base::record_fields(base::field("agent_id", &Crashed::agent_id), base::field("error", &Crashed::error));
  };

  using Variant = std::variant<Spawned, Started, Suspended, Resumed, Terminated, Crashed>;
};

struct LifecycleEvent : base::TaggedVariant<LifecycleEvent, LifecycleEventAlternatives> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto tagged =
      base::internally_tagged<Variant>("event", "Spawned", "Started", "Suspended", "Resumed", "Terminated", "Crashed");

  // The variant's name, as written under "event".
  std::string_view name() const { return tag(); }
};

struct NetworkEventAlternatives {
  struct PeerConnected {
    std::string peer_id;
    static constexpr auto fields = base::record_fields(base::field("peer_id", &PeerConnected::peer_id));
  };
  struct PeerDisconnected {
    std::string peer_id;
    static constexpr auto fields = base::record_fields(base::field("peer_id", &PeerDisconnected::peer_id));
  };
  struct MessageReceived {
    std::string from_peer;
    std::string from_agent;
    static constexpr auto fields = base::record_fields(base::field("from_peer", &MessageReceived::from_peer),
                                                       base::field("from_agent", &MessageReceived::from_agent));
  };
  struct DiscoveryResult {
    std::string service;
    std::vector<std::string> providers;
    static constexpr auto fields = base::record_fields(base::field("service", &DiscoveryResult::service),
                                                       base::field("providers", &DiscoveryResult::providers));
  };

  using Variant = std::variant<PeerConnected, PeerDisconnected, MessageReceived, DiscoveryResult>;
};

struct NetworkEvent : base::TaggedVariant<NetworkEvent, NetworkEventAlternatives> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto tagged = base::internally_tagged<Variant>("event", "PeerConnected", "PeerDisconnected",
                                                                  "MessageReceived", "DiscoveryResult");

  // The variant's name, as written under "event".
  std::string_view name() const { return tag(); }
};

// Where a graph-memory write came from; every unset key is left out, so an empty one is {}.
struct GraphMemoryWriteProvenance {
  std::vector<std::string> node_ids;
  std::optional<std::string> node_kind;
  std::optional<std::string> reason;
  std::optional<std::string> summary;
  std::optional<std::string> trace_id;
  std::optional<std::string> tool_name;

  static constexpr auto fields = base::record_fields(
      base::field("node_ids", &GraphMemoryWriteProvenance::node_ids).skip_if([](const std::vector<std::string>& v) {
        return v.empty();
      }),
      base::field("node_kind", &GraphMemoryWriteProvenance::node_kind).omit_if_absent(),
      base::field("reason", &GraphMemoryWriteProvenance::reason).omit_if_absent(),
      base::field("summary", &GraphMemoryWriteProvenance::summary).omit_if_absent(),
      base::field("trace_id", &GraphMemoryWriteProvenance::trace_id).omit_if_absent(),
      base::field("tool_name", &GraphMemoryWriteProvenance::tool_name).omit_if_absent());
};

struct SystemEventAlternatives {
  struct KernelStarted {
    static constexpr auto fields = base::record_fields();
  };
  struct KernelStopping {
    static constexpr auto fields = base::record_fields();
  };
  struct QuotaWarning {
    AgentId agent_id;
    std::string resource;
    float usage_percent = 0.0F;
    static constexpr auto fields = base::record_fields(
        base::field("agent_id", &QuotaWarning::agent_id), base::field("resource", &QuotaWarning::resource),
        base::field("usage_percent", &QuotaWarning::usage_percent).writer(&base::write_f32));
  };
  struct HealthCheck {
    std::string status;
    static constexpr auto fields = base::record_fields(base::field("status", &HealthCheck::status));
  };
  struct QuotaEnforced {
    AgentId agent_id;
    double spent = 0.0;
    double limit = 0.0;
    static constexpr auto fields =
        base::record_fields(base::field("agent_id", &QuotaEnforced::agent_id),
                            base::field("spent", &QuotaEnforced::spent), base::field("limit", &QuotaEnforced::limit));
  };
  struct ModelRouted {
    AgentId agent_id;
    std::string complexity;
    std::string model;
    static constexpr auto fields = base::record_fields(base::field("agent_id", &ModelRouted::agent_id),
                                                       base::field("complexity", &ModelRouted::complexity),
                                                       base::field("model", &ModelRouted::model));
  };
  struct UserAction {
    std::string user_id;
    std::string action;
    std::string result;
    static constexpr auto fields =
        base::record_fields(base::field("user_id", &UserAction::user_id), base::field("action", &UserAction::action),
                            base::field("result", &UserAction::result));
  };
  struct HealthCheckFailed {
    AgentId agent_id;
    std::uint64_t unresponsive_secs = 0;
    static constexpr auto fields =
        base::record_fields(base::field("agent_id", &HealthCheckFailed::agent_id),
                            base::field("unresponsive_secs", &HealthCheckFailed::unresponsive_secs));
  };
  struct CronJobCompleted {
    std::string job_id;
    std::string job_name;
    AgentId agent_id;
    std::string output_preview;
    std::optional<std::string> action_kind;
    static constexpr auto fields = base::record_fields(base::field("job_id", &CronJobCompleted::job_id),
                                                       base::field("job_name", &CronJobCompleted::job_name),
                                                       base::field("agent_id", &CronJobCompleted::agent_id),
                                                       base::field("output_preview", &CronJobCompleted::output_preview),
                                                       base::field("action_kind", &CronJobCompleted::action_kind));
  };
  struct CronJobFailed {
    std::string job_id;
    std::string job_name;
    AgentId agent_id;
    std::string error;
    std::optional<std::string> action_kind;
    static constexpr auto fields = base::record_fields(
        base::field("job_id", &CronJobFailed::job_id), base::field("job_name", &CronJobFailed::job_name),
        base::field("agent_id", &CronJobFailed::agent_id), base::field("error", &CronJobFailed::error),
        base::field("action_kind", &CronJobFailed::action_kind));
  };
  struct AgentActivity {
    std::string phase;
    std::optional<std::string> detail;
    static constexpr auto fields =
        base::record_fields(base::field("phase", &AgentActivity::phase), base::field("detail", &AgentActivity::detail));
  };
  struct TrajectoryRecorded {
    AgentId agent_id;
    std::string trajectory_node_id;
    std::optional<std::string> episode_node_id;
    std::optional<std::string> summary;
    static constexpr auto fields =
        base::record_fields(base::field("agent_id", &TrajectoryRecorded::agent_id),
                            base::field("trajectory_node_id", &TrajectoryRecorded::trajectory_node_id),
                            base::field("episode_node_id", &TrajectoryRecorded::episode_node_id).omit_if_absent(),
                            base::field("summary", &TrajectoryRecorded::summary).omit_if_absent());
  };
  struct FailureLearned {
    AgentId agent_id;
    std::string failure_node_id;
    std::optional<std::string> tool_name;
    std::optional<std::string> source;
    std::optional<std::string> message_preview;
    static constexpr auto fields =
        base::record_fields(base::field("agent_id", &FailureLearned::agent_id),
                            base::field("failure_node_id", &FailureLearned::failure_node_id),
                            base::field("tool_name", &FailureLearned::tool_name).omit_if_absent(),
                            base::field("source", &FailureLearned::source).omit_if_absent(),
                            base::field("message_preview", &FailureLearned::message_preview).omit_if_absent());
  };
  struct ApprovalPending {
    base::Uuid request_id;
    AgentId agent_id;
    std::string tool_name;
    std::string action_summary;
    static constexpr auto fields = base::record_fields(base::field("request_id", &ApprovalPending::request_id),
                                                       base::field("agent_id", &ApprovalPending::agent_id),
                                                       base::field("tool_name", &ApprovalPending::tool_name),
                                                       base::field("action_summary", &ApprovalPending::action_summary));
  };
  struct GraphMemoryWrite {
    AgentId agent_id;
    std::string kind;
    std::optional<GraphMemoryWriteProvenance> provenance;
    static constexpr auto fields = base::record_fields(
        base::field("agent_id", &GraphMemoryWrite::agent_id), base::field("kind", &GraphMemoryWrite::kind),
        base::field("provenance", &GraphMemoryWrite::provenance).omit_if_absent());
  };
  struct ImprovementProposalAdopted {
    AgentId agent_id;
    base::Uuid proposal_id;
    std::string graph_node_id;
    std::string kind;
    static constexpr auto fields =
        base::record_fields(base::field("agent_id", &ImprovementProposalAdopted::agent_id),
                            base::field("proposal_id", &ImprovementProposalAdopted::proposal_id),
                            base::field("graph_node_id", &ImprovementProposalAdopted::graph_node_id),
                            base::field("kind", &ImprovementProposalAdopted::kind));
  };
  struct WorkflowRunFinished {
    std::string workflow_id;
    std::string workflow_name;
    std::string run_id;
    bool ok = false;
    std::string summary;
    static constexpr auto fields = base::record_fields(
        base::field("workflow_id", &WorkflowRunFinished::workflow_id),
        base::field("workflow_name", &WorkflowRunFinished::workflow_name),
        base::field("run_id", &WorkflowRunFinished::run_id), base::field("ok", &WorkflowRunFinished::ok),
        base::field("summary", &WorkflowRunFinished::summary));
  };
  struct AgentAssistantReply {
    AgentId agent_id;
    std::string agent_name;
    std::string message_preview;
    static constexpr auto fields =
        base::record_fields(base::field("agent_id", &AgentAssistantReply::agent_id),
                            base::field("agent_name", &AgentAssistantReply::agent_name),
                            base::field("message_preview", &AgentAssistantReply::message_preview));
  };

  using Variant = std::variant<KernelStarted, KernelStopping, QuotaWarning, HealthCheck, QuotaEnforced, ModelRouted,
                               UserAction, HealthCheckFailed, CronJobCompleted, CronJobFailed, AgentActivity,
                               TrajectoryRecorded, FailureLearned, ApprovalPending, GraphMemoryWrite,
                               ImprovementProposalAdopted, WorkflowRunFinished, AgentAssistantReply>;
};

struct SystemEvent : base::TaggedVariant<SystemEvent, SystemEventAlternatives> {
  using TaggedVariant::TaggedVariant;
  static constexpr auto tagged = base::internally_tagged<Variant>(
      "event", "KernelStarted", "KernelStopping", "QuotaWarning", "HealthCheck", "QuotaEnforced", "ModelRouted",
      "UserAction", "HealthCheckFailed", "CronJobCompleted", "CronJobFailed", "AgentActivity", "TrajectoryRecorded",
      "FailureLearned", "ApprovalPending", "GraphMemoryWrite", "ImprovementProposalAdopted", "WorkflowRunFinished",
      "AgentAssistantReply");

  // The variant's name, as written under "event".
  std::string_view name() const { return tag(); }
};

// A mission life-cycle record. Mission events belong to the contract library, which sits
// above this one, so the payload carries the event already turned into its own JSON object
// (key order kept as that record writes it).
struct MissionEventData {
  base::Value json = base::Value::map();

  template <class T>
  static MissionEventData from_record(const T& mission_event) {
    return MissionEventData{base::to_value(mission_event)};
  }
};

// Written {"type": "<Name>", "data": <the payload>}. Custom carries raw bytes (an agent's
// publish fills it with compact JSON text).
struct EventPayload
    : base::TaggedVariant<EventPayload,
                          std::variant<AgentMessage, ToolOutput, MemoryDelta, LifecycleEvent, NetworkEvent, SystemEvent,
                                       OrchestrationTraceEvent, MissionEventData, base::Bytes>> {
  enum class Kind : std::uint8_t {
    Message,
    ToolResult,
    MemoryUpdate,
    Lifecycle,
    Network,
    System,
    OrchestrationTrace,
    Mission,
    Custom
  };

  using TaggedVariant::TaggedVariant;
  static constexpr auto tagged =
      base::adjacently_tagged<Variant>("type", "data", "Message", "ToolResult", "MemoryUpdate", "Lifecycle", "Network",
                                       "System", "OrchestrationTrace", "Mission", "Custom");

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // The variant's name as written under "type": "Message", "ToolResult", ...
  std::string_view name() const { return tag(); }
};

// ---------------------------------------------------------------- event

struct Event {
  base::Uuid id;
  AgentId source;
  EventTarget target;
  EventPayload payload;
  base::Timestamp timestamp;
  std::optional<base::Uuid> correlation_id;
  std::optional<std::chrono::nanoseconds> ttl;

  // A fresh random id, the current time, no correlation id and no ttl.
  static Event create(AgentId source, EventTarget target, EventPayload payload);

  // Compact JSON text, keys in declaration order.
  std::string to_json() const;
};

// The writer of `ttl`: null when absent, else whole milliseconds (the sub-millisecond part
// dropped) as an unsigned integer. A negative duration is no time-to-live and gives 0.
namespace duration_ms {
base::Value serialize(const std::optional<std::chrono::nanoseconds>& ttl);
}

}  // namespace kestovan::types

// Writers only: events are never read back.
namespace kestovan::base {
template <>
struct Codec<types::EventTarget> {
  static Value write(const types::EventTarget& t, const WriteCtx& ctx);
};
template <>
struct Codec<types::EventPayload> {
  static Value write(const types::EventPayload& p, const WriteCtx& ctx);
};
template <>
struct Codec<types::LifecycleEvent> {
  static Value write(const types::LifecycleEvent& e, const WriteCtx& ctx);
};
template <>
struct Codec<types::NetworkEvent> {
  static Value write(const types::NetworkEvent& e, const WriteCtx& ctx);
};
template <>
struct Codec<types::SystemEvent> {
  static Value write(const types::SystemEvent& e, const WriteCtx& ctx);
};
template <>
struct Codec<types::MissionEventData> {
  static Value write(const types::MissionEventData& m, const WriteCtx&) { return m.json; }
};
}  // namespace kestovan::base
