// Whether a turn may be planned by the inference service instead of the tool loop: the
// provider and model tests, the service's base URL, the planner-mode switch, and the turn's
// one eligibility decision.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/runtime/audit/planner_metrics.hpp"
#include "kestovan/types/model_catalog.hpp"

namespace kestovan::runtime::planner_mode {

// Provider "plixlang" with model "plixlang" or "plixlang/...", both trimmed and ASCII lower-cased.
bool plixlang_native_infer_stack(std::string_view provider, std::string_view model);

// The provider id names the inference service, or the URL points at it.
bool provider_is_plix_inference_server(std::string_view provider, const std::optional<std::string>& base_url);

// TESSIK_NATIVE_INFER_URL trimmed; absent when unset, not UTF-8 or blank.
std::optional<std::string> native_infer_base_url();

// Trimmed, without trailing "/", then without trailing "/tessik/v1/infer", "/tessik/v1" and "/v1".
std::string normalize_infer_base_url(std::string_view url);

// The inference service's base URL for the turn, or absent when the turn is not on that stack.
std::optional<std::string> effective_native_infer_base_url(std::string_view provider,
                                                           const std::optional<std::string>& provider_url,
                                                           std::string_view model);

// TESSIK_PLANNER_MODE: on ("1", "on", "true"), off ("0", "off", "false"), else no override.
std::optional<bool> env_planner_override();

// The environment switch, then the manifest's "planner_mode", then the model tier.
bool resolve_planner_mode(const std::map<std::string, nlohmann::json>& metadata, std::string_view model,
                          std::optional<types::ModelTier> tier, bool provider_is_inference_server);

}  // namespace kestovan::runtime::planner_mode

namespace kestovan::runtime::agent_loop {

// Process-wide counters of the planner path (with the host's gates and sticky workflows).
using PlannerMetrics = audit::planner_metrics::Counters;
PlannerMetrics& planner_metrics();

// What the turn learned about the planner before its system prompt was finished.
struct PlannerEligibility {
  std::optional<std::string> provider_url;
  bool plixlang_stack = false;
  bool provider_is_inference_server = false;
  std::optional<std::string> native_infer_url;
  std::optional<std::string> native_infer_url_env;
  bool planner_mode_on = false;
  bool conversation_only_excludes_planner = false;
  bool graph_memory_present = false;
  bool eligible = false;
};

struct PlannerEligibilityInputs {
  std::string_view provider;
  std::string_view model;
  const std::map<std::string, nlohmann::json>* metadata = nullptr;
  std::optional<types::ModelTier> model_tier;
  std::optional<std::string> provider_url;  // what the kernel knows for the provider
  bool graph_memory_present = false;
  bool conversation_only = false;  // the conversation-only gate fired
};

// Decides eligibility and counts a turn that only the conversation gate kept off the planner.
PlannerEligibility resolve_planner_eligibility(const PlannerEligibilityInputs& in);

// The one INFO event of the decision on the "kestovan::planner_eligibility" logger.
void log_planner_eligibility(const PlannerEligibility& e, std::string_view agent_id, std::string_view model,
                             std::string_view provider, bool host_conversation_tool_gate);

}  // namespace kestovan::runtime::agent_loop
