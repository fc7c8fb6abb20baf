#pragma once
// Global bounds on the agent loop, agents calling agents, workflow retention, the
// planner snapshot and context-overflow recovery (the `runtime_limits` section), and the
// per-turn limits after an agent's manifest overrides are merged in. Out-of-range values
// are repaired by clamping, never rejected.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/base/record.hpp"

namespace kestovan::types {

struct AgentManifest;

using ManifestMetadata = std::map<std::string, nlohmann::json>;

struct RuntimeLimitsConfig {
  std::uint32_t max_iterations = 80;
  std::uint32_t max_continuations = 5;
  std::uint64_t max_history_messages = 60;
  std::uint32_t max_agent_call_depth = 5;
  std::uint64_t workflow_max_retained_runs = 200;
  std::optional<std::uint64_t> workflow_run_ttl_secs;
  bool allow_unbounded_agent_loop = false;
  std::optional<std::uint64_t> orchestration_default_budget_ms;
  std::int64_t snapshot_episodic_window_secs = 1800;
  std::uint64_t snapshot_episodic_max = 10;
  std::uint64_t snapshot_semantic_top_n = 20;
  std::uint64_t snapshot_procedural_top_n = 10;
  std::uint64_t snapshot_persona_top_n = 5;
  std::optional<std::int64_t> snapshot_non_episodic_window_secs;
  std::optional<std::uint64_t> planner_max_wall_ms;
  std::optional<std::uint32_t> planner_max_replan_calls;
  std::optional<std::uint32_t> planner_max_repair_attempts;
  std::uint32_t context_overflow_soft_bps = 7000;
  std::uint32_t context_overflow_hard_bps = 9000;

  using C = RuntimeLimitsConfig;
  static constexpr std::string_view record_name = "RuntimeLimitsConfig";
  static constexpr auto fields = base::record_fields(
      base::field("max_iterations", &C::max_iterations), base::field("max_continuations", &C::max_continuations),
      base::field("max_history_messages", &C::max_history_messages),
      base::field("max_agent_call_depth", &C::max_agent_call_depth),
      base::field("workflow_max_retained_runs", &C::workflow_max_retained_runs),
      base::field("workflow_run_ttl_secs", &C::workflow_run_ttl_secs),
      base::field("allow_unbounded_agent_loop", &C::allow_unbounded_agent_loop),
      base::field("orchestration_default_budget_ms", &C::orchestration_default_budget_ms),
      base::field("snapshot_episodic_window_secs", &C::snapshot_episodic_window_secs),
      base::field("snapshot_episodic_max", &C::snapshot_episodic_max),
      base::field("snapshot_semantic_top_n", &C::snapshot_semantic_top_n),
      base::field("snapshot_procedural_top_n", &C::snapshot_procedural_top_n),
      base::field("snapshot_persona_top_n", &C::snapshot_persona_top_n),
      base::field("snapshot_non_episodic_window_secs", &C::snapshot_non_episodic_window_secs),
      base::field("planner_max_wall_ms", &C::planner_max_wall_ms),
      base::field("planner_max_replan_calls", &C::planner_max_replan_calls),
      base::field("planner_max_repair_attempts", &C::planner_max_repair_attempts),
      base::field("context_overflow_soft_bps", &C::context_overflow_soft_bps),
      base::field("context_overflow_hard_bps", &C::context_overflow_hard_bps));

  // Replaces zero/negative "unset" values, applies the ceilings of the current mode and
  // logs one warning ("runtime_limits clamped to safe bounds") when anything changed.
  void clamp_bounds();
  // Caps every bounded field at the ceiling of the given mode.
  void apply_ceiling(bool unbounded);

  friend bool operator==(const RuntimeLimitsConfig&, const RuntimeLimitsConfig&) = default;
};

// True only when the section allows it and KESTOVAN_UNBOUNDED is exactly "1" (read at
// every call).
bool unbounded_runtime_mode_active(const RuntimeLimitsConfig& section);

// The limits one agent turn uses.
struct EffectiveRuntimeLimits {
  std::uint32_t max_iterations = 80;
  std::uint32_t max_continuations = 5;
  std::uint64_t max_history_messages = 60;
  std::uint32_t max_agent_call_depth = 5;
  std::uint64_t workflow_max_retained_runs = 200;
  std::optional<std::uint64_t> workflow_run_ttl_secs;
  std::int64_t snapshot_episodic_window_secs = 1800;
  std::uint64_t snapshot_episodic_max = 10;
  std::uint64_t snapshot_semantic_top_n = 20;
  std::uint64_t snapshot_procedural_top_n = 10;
  std::uint64_t snapshot_persona_top_n = 5;
  std::optional<std::int64_t> snapshot_non_episodic_window_secs;
  std::optional<std::uint64_t> planner_max_wall_ms;
  std::optional<std::uint32_t> planner_max_replan_calls;
  std::optional<std::uint32_t> planner_max_repair_attempts;
  std::uint32_t context_overflow_soft_bps = 7000;
  std::uint32_t context_overflow_hard_bps = 9000;

  // The global section merged with the `runtime_*` keys of a manifest's metadata, then
  // clamped. Unusable overrides are ignored.
  static EffectiveRuntimeLimits from_global_and_manifest(const RuntimeLimitsConfig& global,
                                                         const AgentManifest& manifest);
  static EffectiveRuntimeLimits from_global_and_metadata(const RuntimeLimitsConfig& global,
                                                         const ManifestMetadata& metadata);
  // Clamps in place like the section, without logging; `allow_unbounded` is the global
  // section's switch.
  void clamp_merged(bool allow_unbounded);

  friend bool operator==(const EffectiveRuntimeLimits&, const EffectiveRuntimeLimits&) = default;
};

// Override readers: an integer of the type, or a string holding one in decimal.
std::optional<std::uint64_t> meta_usize(const ManifestMetadata& metadata, std::string_view key);
std::optional<std::uint32_t> meta_u32(const ManifestMetadata& metadata, std::string_view key);
std::optional<std::int64_t> meta_i64(const ManifestMetadata& metadata, std::string_view key);

}  // namespace kestovan::types

// Readers and writers compiled once, in runtime_limits.cpp.
KESTOVAN_EXTERN_RECORD(kestovan::types::RuntimeLimitsConfig);
