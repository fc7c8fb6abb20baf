#pragma once
// The dashboard's communications view: the agent topology and communication events it
// shows (written only), and the send and task request bodies it posts (read only).

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/record.hpp"

namespace kestovan::types {

enum class TopoEdgeKind : std::uint8_t { ParentChild, Peer };

enum class CommsEventKind : std::uint8_t {
  AgentMessage,
  AgentSpawned,
  AgentTerminated,
  TaskPosted,
  TaskClaimed,
  TaskCompleted,
  AgentActivity,
};

}  // namespace kestovan::types

template <>
struct kestovan::base::EnumNames<kestovan::types::TopoEdgeKind> {
  using E = kestovan::types::TopoEdgeKind;
  static constexpr std::array<EnumName<E>, 2> names = {{
      {E::ParentChild, "parent_child"},
      {E::Peer, "peer"},
  }};
};

template <>
struct kestovan::base::EnumNames<kestovan::types::CommsEventKind> {
  using E = kestovan::types::CommsEventKind;
  static constexpr std::array<EnumName<E>, 7> names = {{
      {E::AgentMessage, "agent_message"},
      {E::AgentSpawned, "agent_spawned"},
      {E::AgentTerminated, "agent_terminated"},
      {E::TaskPosted, "task_posted"},
      {E::TaskClaimed, "task_claimed"},
      {E::TaskCompleted, "task_completed"},
      {E::AgentActivity, "agent_activity"},
  }};
};

namespace kestovan::types {

inline std::string_view to_string(TopoEdgeKind k) { return base::enum_to_string(k); }
inline std::string_view to_string(CommsEventKind k) { return base::enum_to_string(k); }

struct TopoNode {
  std::string id;  // agent UUID text
  std::string name;
  std::string state;
  std::string model;

  static constexpr std::string_view record_name = "TopoNode";
  static constexpr auto fields =
      base::record_fields(base::field("id", &TopoNode::id), base::field("name", &TopoNode::name),
                          base::field("state", &TopoNode::state), base::field("model", &TopoNode::model));
};

struct TopoEdge {
  std::string from;  // for parent_child: the agent that spawned `to`
  std::string to;
  TopoEdgeKind kind = TopoEdgeKind::Peer;

  static constexpr std::string_view record_name = "TopoEdge";
  static constexpr auto fields = base::record_fields(
      base::field("from", &TopoEdge::from), base::field("to", &TopoEdge::to), base::field("kind", &TopoEdge::kind));
};

struct Topology {
  std::vector<TopoNode> nodes;
  std::vector<TopoEdge> edges;

  static constexpr std::string_view record_name = "Topology";
  static constexpr auto fields =
      base::record_fields(base::field("nodes", &Topology::nodes), base::field("edges", &Topology::edges));
};

struct CommsEvent {
  std::string id;
  std::string timestamp;  // RFC 3339
  CommsEventKind kind = CommsEventKind::AgentActivity;
  std::string source_id;
  std::string source_name;
  std::string target_id;  // may be empty
  std::string target_name;
  std::string detail;

  static constexpr std::string_view record_name = "CommsEvent";
  static constexpr auto fields = base::record_fields(
      base::field("id", &CommsEvent::id), base::field("timestamp", &CommsEvent::timestamp),
      base::field("kind", &CommsEvent::kind), base::field("source_id", &CommsEvent::source_id),
      base::field("source_name", &CommsEvent::source_name), base::field("target_id", &CommsEvent::target_id),
      base::field("target_name", &CommsEvent::target_name), base::field("detail", &CommsEvent::detail));
};

// POST /api/comms/send. The ids are checked as agent UUIDs by the route, not here.
struct CommsSendRequest {
  std::string from_agent_id;
  std::string to_agent_id;
  std::string message;

  static constexpr std::string_view record_name = "CommsSendRequest";
  static constexpr auto fields =
      base::record_fields(base::field("from_agent_id", &CommsSendRequest::from_agent_id).required(),
                          base::field("to_agent_id", &CommsSendRequest::to_agent_id).required(),
                          base::field("message", &CommsSendRequest::message).required());
};

// POST /api/comms/task. An empty title reads; the route rejects it.
struct CommsTaskRequest {
  std::string title;
  std::string description;
  std::optional<std::string> assigned_to;
  std::int64_t priority = 0;
  std::optional<nlohmann::json> payload;  // JSON null reads as absent
  std::optional<std::string> orchestration_trace_id;

  static constexpr std::string_view record_name = "CommsTaskRequest";
  static constexpr auto fields = base::record_fields(
      base::field("title", &CommsTaskRequest::title).required(),
      base::field("description", &CommsTaskRequest::description).required(),
      base::field("assigned_to", &CommsTaskRequest::assigned_to), base::field("priority", &CommsTaskRequest::priority),
      base::field("payload", &CommsTaskRequest::payload),
      base::field("orchestration_trace_id", &CommsTaskRequest::orchestration_trace_id));
};

}  // namespace kestovan::types

// Readers and writers compiled once, in comms.cpp.
KESTOVAN_EXTERN_RECORD(kestovan::types::TopoNode);
KESTOVAN_EXTERN_RECORD(kestovan::types::CommsEvent);
KESTOVAN_EXTERN_RECORD(kestovan::types::CommsSendRequest);
KESTOVAN_EXTERN_RECORD(kestovan::types::CommsTaskRequest);
