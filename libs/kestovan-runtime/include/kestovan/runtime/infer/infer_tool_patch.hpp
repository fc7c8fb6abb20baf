#pragma once
// Which tools a model call may see, and the tool patch an inference-service turn carries.
// Three narrowings, always in this order: the session's active patch (tool loop only), the
// sticky-workflow ceiling, and the deterministic-mode gate for turns about PLIX work. The
// named tool profiles every request carries also live here, so a patch can name one instead
// of listing its tools. Pure apart from reading the environment on every call.

#include <expected>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/runtime/agent_loop/neighbours/inference.hpp"
#include "kestovan/types/tool.hpp"
#include "tessik/provider_api/infer_session.hpp"
#include "tessik/provider_api/records.hpp"

namespace kestovan::runtime::infer_tool_patch {

namespace tpa = tessik::provider_api;
using NamedProfiles = std::map<std::string, std::vector<std::string>>;

// The 13 floor profiles, built once and shared read-only; callers copy them into a request.
const NamedProfiles& named_floor_profiles();

// The session's stored sticky workflow; none when nothing is stored or it does not read as one.
std::optional<tpa::WorkflowStickyState> parse_sticky_workflow_json(const std::optional<nlohmann::json>& stored);

// A request whose registry is one bare contract per name (nil request id, nothing else), so
// that a patch can be resolved against a plain list of names. Never sent.
tpa::InferRequest infer_request_registry_stub(const std::vector<std::string>& names);

// Drops every name outside an enabled sticky workflow's non-empty tool list; order and
// repeats of the rest kept.
void apply_sticky_ceiling_to_pool(std::vector<std::string>& pool,
                                  const std::optional<tpa::WorkflowStickyState>& sticky);

// TESSIK_INFER_D_GATE_PATTERNS (comma-separated; default ".plix", "plix", "mcp_plix",
// "mcp_plix_"), compared ASCII lower-cased; "plix" alone matches only as a whole word.
bool infer_d_gate_matches_user_text(std::string_view text);

// TESSIK_INFER_TOOL_PATCH trimmed and lower-cased is "0", "no", "off" or "false".
bool infer_tool_patch_disabled_via_env();

struct NativeToolPatch {
  std::vector<std::string> tool_names;
  std::optional<tpa::ToolPatch> tool_patch;  // deterministic mode, when the gate fired
};

// The inference-service path: the sticky ceiling, then, when the latest "user" message passes
// the gate, the pool's deterministic tools and the deterministic patch.
NativeToolPatch compute_native_infer_tool_patch(const tpa::InferRequest& request,
                                                const std::vector<std::string>& names);

// The tool loop: nothing when `strip`; else the active patch list, the sticky ceiling and the
// gate on `user_text`, in that order.
std::vector<std::string> effective_legacy_tool_allowlist(bool strip, const std::vector<std::string>& names,
                                                         std::string_view user_text,
                                                         const std::optional<std::vector<std::string>>& active_patch,
                                                         const std::optional<tpa::WorkflowStickyState>& sticky);

// Copies of the definitions named in `allow`, in definition order.
std::vector<types::ToolDefinition> filter_tool_definitions_by_allow(
    std::span<const types::ToolDefinition> definitions, const std::vector<std::string>& allow);

// The check the "/sticky on" and "/workflow on" commands make: the agent's tools as a bare
// registry, resolved against the default (freestyle) patch, which gives every tool's name.
class RegistryToolPatch final : public agent_loop::InferToolPatch {
 public:
  std::expected<std::vector<std::string>, std::string> default_patch_allowlist(
      std::span<const types::ToolDefinition> tools) const override;
};

// The one the hosts hand to their loops; it keeps no state.
const agent_loop::InferToolPatch& registry_tool_patch();

}  // namespace kestovan::runtime::infer_tool_patch
