#include "kestovan/runtime/agent_loop/planner_infer_session.hpp"

#include "drivers/native_infer.hpp"
#include "infer/infer_session_delta.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/runtime/agent_loop/infer_session_plan.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::agent_loop {

namespace {

using boost::asio::awaitable;
namespace tpa = tessik::provider_api;

tpa::InferSessionTurnRequest session_turn_request(const InferSessionCall& call, std::uint64_t bundle_version,
                                                  const std::string& bundle_hash, bool first_turn) {
  tpa::InferSessionTurnRequest turn;
  turn.tenant_id = call.request.tenant_id;
  // The first turn's messages travelled with the create body.
  if (!first_turn) turn.messages = call.request.messages;
  turn.request_id = first_turn ? base::Uuid::v4() : call.request.request_id;
  turn.expected_bundle_version = bundle_version;
  turn.bundle_content_hash = bundle_hash;
  turn.tool_patch = call.tool_patch;
  turn.mid_workflow = call.request.mid_workflow;
  return turn;
}

memory::PersistedInferControlPlane plane_from(const tpa::InferSessionCreateResponse& r, const InferSessionCall& call,
                                              base::Uuid session_id) {
  memory::PersistedInferControlPlane p;
  p.infer_session_id = session_id;
  p.bundle_version = r.bundle_version;
  p.bundle_content_hash = r.bundle_content_hash;
  p.snapshot_content_hash = r.snapshot_content_hash;
  p.static_fingerprint = call.static_fingerprint;
  p.infer_base_url = call.driver->base_url();
  p.baseline_infer_request_json = infer_session_delta::persist_baseline_json(call.request);
  return p;
}

// A turn on a reused or patched session failed: forget the session and ask statelessly.
awaitable<InferCallOutcome> after_failed_session_turn(InferSessionCall& call, const llm::LlmError& error) {
  log()->warn(
      "infer session turn failed \u2014 clearing persisted control-plane session and falling back to stateless infer "
      "agent={} error={}",
      call.agent_name, error.to_string());
  auto out = co_await infer_stateless(std::move(call));
  co_return out;
}

// Sends the PATCH; on success the control plane is rewritten. False when no patch was sent or
// it failed (the caller creates a new session).
awaitable<bool> try_patch(InferSessionCall& call, const memory::PersistedInferControlPlane& plane) {
  auto baseline = tpa::read_infer_request(*plane.baseline_infer_request_json);
  if (!baseline) co_return false;
  auto patch = infer_session_delta::try_build_infer_session_patch(plane.bundle_version, call.request.tenant_id,
                                                                  *baseline, call.request);
  if (!patch) co_return false;
  const base::Uuid id = plane.infer_session_id;
  auto patched = co_await call.driver->patch_infer_session(id, std::move(*patch));
  if (!patched) {
    log()->warn("infer session PATCH failed \u2014 recreating session agent={} error={}", call.agent_name,
                patched.error().to_string());
    co_return false;
  }
  // The session keeps its id: a patch changes its bundle, not which session it is.
  call.session->infer_control_plane = plane_from(*patched, call, id);
  co_return true;
}

awaitable<InferCallOutcome> create_session(InferSessionCall& call) {
  const auto step = create_step_after(call.session->infer_control_plane, call.driver->base_url());
  call.session->infer_control_plane.reset();
  if (step.delete_before_create) {
    co_await call.driver->delete_infer_session(*step.delete_before_create, std::nullopt);
  }
  tpa::InferSessionCreateBody body = tpa::infer_session_create_body_from_infer_request(call.request);
  auto created = co_await call.driver->create_infer_session(std::move(body));
  if (!created) {
    log()->warn("infer session create failed \u2014 falling back to stateless infer agent={} error={}", call.agent_name,
                created.error().to_string());
    auto out = co_await infer_stateless(std::move(call));
    co_return out;
  }
  tpa::InferSessionTurnRequest turn =
      session_turn_request(call, created->bundle_version, created->bundle_content_hash, true);
  std::optional<llm::StreamSender> tx = call.stream;
  auto answered = co_await call.driver->turn_infer_with_stream(created->session_id, std::move(turn), std::move(tx));
  if (!answered) {
    co_await call.driver->delete_infer_session(created->session_id, std::nullopt);
    log()->warn("infer session first turn failed \u2014 falling back to stateless infer agent={} error={}",
                call.agent_name, answered.error().to_string());
    auto out = co_await infer_stateless(std::move(call));
    co_return out;
  }
  call.session->infer_control_plane = plane_from(*created, call, created->session_id);
  co_return InferCallOutcome{std::move(*answered), false};
}

}  // namespace

awaitable<InferCallOutcome> infer_stateless(InferSessionCall call) {
  call.session->infer_control_plane.reset();
  tpa::InferRequest request = call.request;
  std::optional<llm::StreamSender> tx = call.stream;
  auto answered = co_await call.driver->infer_with_stream(std::move(request), std::move(tx));
  co_return InferCallOutcome{std::move(answered), false};
}

awaitable<InferCallOutcome> infer_with_session_protocol(InferSessionCall call) {
  const auto plane = call.session->infer_control_plane;
  const auto step = choose_infer_session_step(plane, call.driver->base_url(), call.static_fingerprint);
  bool reuse = step.kind == InferSessionStep::Kind::Reuse;
  if (step.kind == InferSessionStep::Kind::Patch) reuse = co_await try_patch(call, *plane);
  if (!reuse) {
    auto out = co_await create_session(call);
    co_return out;
  }
  const auto& current = *call.session->infer_control_plane;
  const base::Uuid id = current.infer_session_id;
  tpa::InferSessionTurnRequest turn =
      session_turn_request(call, current.bundle_version, current.bundle_content_hash, false);
  std::optional<llm::StreamSender> tx = call.stream;
  auto answered = co_await call.driver->turn_infer_with_stream(id, std::move(turn), std::move(tx));
  if (answered) co_return InferCallOutcome{std::move(*answered), true};
  const llm::LlmError error = answered.error();
  auto out = co_await after_failed_session_turn(call, error);
  co_return out;
}

}  // namespace kestovan::runtime::agent_loop
