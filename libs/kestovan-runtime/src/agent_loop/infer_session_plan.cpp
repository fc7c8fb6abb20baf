#include "kestovan/runtime/agent_loop/infer_session_plan.hpp"

#include "kestovan/runtime/infer/planner_mode.hpp"

namespace kestovan::runtime::agent_loop {

namespace {

std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

}  // namespace

InferSessionStep create_step_after(const std::optional<memory::PersistedInferControlPlane>& plane,
                                   std::string_view base_url) {
  InferSessionStep step;
  if (plane && without_trailing_slashes(plane->infer_base_url) == without_trailing_slashes(base_url))
    step.delete_before_create = plane->infer_session_id;
  return step;
}

InferSessionStep choose_infer_session_step(const std::optional<memory::PersistedInferControlPlane>& plane,
                                           std::string_view base_url, std::string_view static_fingerprint) {
  if (plane && plane->infer_base_url == base_url) {
    if (plane->static_fingerprint == static_fingerprint) return {InferSessionStep::Kind::Reuse, std::nullopt};
    if (plane->baseline_infer_request_json) return {InferSessionStep::Kind::Patch, std::nullopt};
  }
  return create_step_after(plane, base_url);
}

}  // namespace kestovan::runtime::agent_loop
