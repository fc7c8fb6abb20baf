#pragma once
// The inference service's sessions: the static part of a request sent once (the bundle),
// the bodies of create, turn and patch, the static fingerprint that says whether a session
// still matches a request, and the tool patch's allowlist. Pure data handling: nothing here
// talks to the network or keeps state.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessik/provider_api/records.hpp"

namespace tessik::provider_api {

enum class ToolPatchMode : std::uint8_t { Freestyle, Deterministic, Heuristic };

}  // namespace tessik::provider_api

template <>
struct kestovan::base::EnumNames<tessik::provider_api::ToolPatchMode> {
  using E = tessik::provider_api::ToolPatchMode;
  static constexpr std::array<EnumName<E>, 3> names = {
      {{E::Freestyle, "freestyle"}, {E::Deterministic, "deterministic"}, {E::Heuristic, "heuristic"}}};
};

namespace tessik::provider_api {

// The static part of a request, plus the tool registry the create body moves out of the
// constraints.
struct StaticBundle {
  std::optional<std::string> tenant_id;
  std::optional<SessionRef> session;
  ModelHint model;
  std::optional<GraphContext> graph_context;
  Constraints constraints;
  std::optional<std::vector<ToolContract>> tool_registry;
  Policy policy;
  std::vector<BackendKind> backend_preference;
  std::optional<Json> agent_snapshot;
  std::optional<Json> repair_context;
  std::optional<PlannerContextHints> planner_context_hints;
  std::optional<Json> tool_surface;
  std::optional<ToolPatchProfiles> tool_patch_profiles;

  // A deep copy of the request's static members; no tool registry.
  static StaticBundle from_request(const InferRequest& request);

  static constexpr std::string_view record_name = "StaticBundle";
  static constexpr auto fields = base::record_fields(
      base::field("tenant_id", &StaticBundle::tenant_id), base::field("session", &StaticBundle::session),
      base::field("model", &StaticBundle::model), base::field("graph_context", &StaticBundle::graph_context),
      base::field("constraints", &StaticBundle::constraints),
      base::field("tool_registry", &StaticBundle::tool_registry).omit_if_absent(),
      base::field("policy", &StaticBundle::policy),
      base::field("backend_preference", &StaticBundle::backend_preference),
      base::field("agent_snapshot", &StaticBundle::agent_snapshot),
      base::field("repair_context", &StaticBundle::repair_context),
      base::field("planner_context_hints", &StaticBundle::planner_context_hints),
      base::field("tool_surface", &StaticBundle::tool_surface).omit_if_absent(),
      base::field("tool_patch_profiles", &StaticBundle::tool_patch_profiles).omit_if_absent());
  friend bool operator==(const StaticBundle&, const StaticBundle&) = default;
};

// The bundle form of a session create body.
struct SessionBundleBody {
  StaticBundle static_bundle;
  std::vector<ChatMessage> messages;
  std::optional<base::Uuid> request_id;
  static constexpr std::string_view record_name = "InferSessionCreateBody";
  static constexpr auto fields = base::record_fields(base::field("static_bundle", &SessionBundleBody::static_bundle),
                                                     base::field("messages", &SessionBundleBody::messages),
                                                     base::field("request_id", &SessionBundleBody::request_id));
  friend bool operator==(const SessionBundleBody&, const SessionBundleBody&) = default;
};

// A session create body: a whole request, or the bundle form. Nothing in the body tells
// them apart; each is written as its own record writes it.
using InferSessionCreateBody = std::variant<InferRequest, SessionBundleBody>;
std::string write_create_body(const InferSessionCreateBody& body);

struct InferSessionCreateResponse {
  base::Uuid session_id;
  std::uint64_t bundle_version = 0;
  std::string expires_at;
  std::optional<std::string> infer_protocol_version;
  std::string bundle_content_hash;
  std::optional<std::string> snapshot_content_hash;
  static constexpr std::string_view record_name = "InferSessionCreateResponse";
  static constexpr auto fields = base::record_fields(
      base::field("session_id", &InferSessionCreateResponse::session_id).required(),
      base::field("bundle_version", &InferSessionCreateResponse::bundle_version).required(),
      base::field("expires_at", &InferSessionCreateResponse::expires_at).required(),
      base::field("infer_protocol_version", &InferSessionCreateResponse::infer_protocol_version),
      base::field("bundle_content_hash", &InferSessionCreateResponse::bundle_content_hash).required(),
      base::field("snapshot_content_hash", &InferSessionCreateResponse::snapshot_content_hash));
  friend bool operator==(const InferSessionCreateResponse&, const InferSessionCreateResponse&) = default;
};
std::expected<InferSessionCreateResponse, ReadError> read_session_create_response(std::string_view body);

// The narrowing of a turn's tools that travels with the turn.
struct ToolPatch {
  std::optional<std::string> infer_protocol_version;
  ToolPatchMode mode = ToolPatchMode::Freestyle;
  std::optional<std::string> profile_id;
  std::optional<std::vector<std::string>> allowed_tools;
  static constexpr std::string_view record_name = "ToolPatch";
  static constexpr auto fields = base::record_fields(
      base::field("infer_protocol_version", &ToolPatch::infer_protocol_version).omit_if_absent(),
      base::field("mode", &ToolPatch::mode), base::field("profile_id", &ToolPatch::profile_id).omit_if_absent(),
      base::field("allowed_tools", &ToolPatch::allowed_tools).omit_if_absent());
  friend bool operator==(const ToolPatch&, const ToolPatch&) = default;
};

struct InferSessionTurnRequest {
  std::optional<std::string> tenant_id;
  std::vector<ChatMessage> messages;
  std::optional<base::Uuid> request_id;
  std::optional<std::string> conversation_tail_hash;
  std::optional<std::uint64_t> expected_bundle_version;
  std::optional<std::string> bundle_content_hash;
  std::optional<ToolPatch> tool_patch;
  std::optional<MidWorkflowContext> mid_workflow;
  static constexpr std::string_view record_name = "InferSessionTurnRequest";
  static constexpr auto fields =
      base::record_fields(base::field("tenant_id", &InferSessionTurnRequest::tenant_id),
                          base::field("messages", &InferSessionTurnRequest::messages),
                          base::field("request_id", &InferSessionTurnRequest::request_id),
                          base::field("conversation_tail_hash", &InferSessionTurnRequest::conversation_tail_hash),
                          base::field("expected_bundle_version", &InferSessionTurnRequest::expected_bundle_version),
                          base::field("bundle_content_hash", &InferSessionTurnRequest::bundle_content_hash),
                          base::field("tool_patch", &InferSessionTurnRequest::tool_patch).omit_if_absent(),
                          base::field("mid_workflow", &InferSessionTurnRequest::mid_workflow).omit_if_absent());
  friend bool operator==(const InferSessionTurnRequest&, const InferSessionTurnRequest&) = default;
};

// A patch of a session's static part: an absent member leaves that part as it is; a true
// "clear_" flag removes it.
struct InferSessionPatchRequest {
  std::uint64_t previous_bundle_version = 0;
  std::optional<Constraints> constraints;
  std::optional<std::vector<ToolContract>> tool_contracts;
  std::optional<Policy> policy;
  std::optional<ModelHint> model;
  std::optional<GraphContext> graph_context;
  std::optional<Json> agent_snapshot;
  std::optional<Json> repair_context;
  std::optional<PlannerContextHints> planner_context_hints;
  std::optional<Json> tool_surface;
  std::optional<std::string> tenant_id;
  bool clear_graph_context = false;
  bool clear_agent_snapshot = false;
  bool clear_repair_context = false;
  bool clear_planner_context_hints = false;
  bool clear_tool_surface = false;
  std::optional<ToolPatchProfiles> tool_patch_profiles;
  bool clear_tool_patch_profiles = false;
  std::optional<WorkflowStickyState> sticky_workflow;
  bool clear_sticky_workflow = false;
  static constexpr std::string_view record_name = "InferSessionPatchRequest";
  static constexpr auto fields = base::record_fields(
      base::field("previous_bundle_version", &InferSessionPatchRequest::previous_bundle_version),
      base::field("constraints", &InferSessionPatchRequest::constraints),
      base::field("tool_contracts", &InferSessionPatchRequest::tool_contracts),
      base::field("policy", &InferSessionPatchRequest::policy), base::field("model", &InferSessionPatchRequest::model),
      base::field("graph_context", &InferSessionPatchRequest::graph_context),
      base::field("agent_snapshot", &InferSessionPatchRequest::agent_snapshot),
      base::field("repair_context", &InferSessionPatchRequest::repair_context),
      base::field("planner_context_hints", &InferSessionPatchRequest::planner_context_hints),
      base::field("tool_surface", &InferSessionPatchRequest::tool_surface),
      base::field("tenant_id", &InferSessionPatchRequest::tenant_id),
      base::field("clear_graph_context", &InferSessionPatchRequest::clear_graph_context),
      base::field("clear_agent_snapshot", &InferSessionPatchRequest::clear_agent_snapshot),
      base::field("clear_repair_context", &InferSessionPatchRequest::clear_repair_context),
      base::field("clear_planner_context_hints", &InferSessionPatchRequest::clear_planner_context_hints),
      base::field("clear_tool_surface", &InferSessionPatchRequest::clear_tool_surface),
      base::field("tool_patch_profiles", &InferSessionPatchRequest::tool_patch_profiles).omit_if_absent(),
      base::field("clear_tool_patch_profiles", &InferSessionPatchRequest::clear_tool_patch_profiles),
      base::field("sticky_workflow", &InferSessionPatchRequest::sticky_workflow).omit_if_absent(),
      base::field("clear_sticky_workflow", &InferSessionPatchRequest::clear_sticky_workflow));
  friend bool operator==(const InferSessionPatchRequest&, const InferSessionPatchRequest&) = default;
};

// The tools deterministic mode allows.
inline constexpr std::array<std::string_view, 19> DETERMINISTIC_MODE_TOOLS = {"file_read",
                                                                              "file_list",
                                                                              "file_write",
                                                                              "apply_patch",
                                                                              "document_extract",
                                                                              "shell_exec",
                                                                              "script_detect",
                                                                              "script_run",
                                                                              "process_start",
                                                                              "process_poll",
                                                                              "process_write",
                                                                              "web_search",
                                                                              "web_fetch",
                                                                              "mcp_resource_read",
                                                                              "mcp_plix_plix_validate",
                                                                              "mcp_plix_plix_compile",
                                                                              "mcp_plix_plix_run",
                                                                              "mcp_plix_plix_get_started",
                                                                              "mcp_plix_plix_capabilities"};

struct ToolPatchError {
  enum class Kind : std::uint8_t { UnknownProfile, UnknownTool };
  Kind kind = Kind::UnknownTool;
  std::string name;  // the profile id, or the tool name
  friend bool operator==(const ToolPatchError&, const ToolPatchError&) = default;
};

// The bundle form: the request's static part, its tool contracts moved into the registry
// when there are any, its messages and request id.
InferSessionCreateBody infer_session_create_body_from_infer_request(const InferRequest& request);

// 16 lower-case hexadecimal digits that change whenever the request's static part does
// (its sticky workflow included; request id, messages and mid-workflow context not).
std::string infer_request_static_fingerprint(const InferRequest& request);

// The canonical text the fingerprint hashes: members sorted by key at every depth, compact,
// numbers in their shortest round-trip form.
std::string canonical_json_text(const Json& value);
// The canonical text of the request's thirteen static members, absent ones as null.
std::string static_fingerprint_text(const InferRequest& request);

// The tool names a turn may use under the patch, in order.
std::expected<std::vector<std::string>, ToolPatchError> resolve_tool_patch_allowlist(const InferRequest& request,
                                                                                     const ToolPatch& patch);

}  // namespace tessik::provider_api

KESTOVAN_EXTERN_RECORD_WRITER(tessik::provider_api::SessionBundleBody);
KESTOVAN_EXTERN_RECORD(tessik::provider_api::InferSessionTurnRequest);
KESTOVAN_EXTERN_RECORD(tessik::provider_api::InferSessionPatchRequest);
