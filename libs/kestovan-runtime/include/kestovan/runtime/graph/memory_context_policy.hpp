#pragma once
// One turn's graph-memory switches, caps and rollout gates, and the process-wide counters of
// what the prompt memory injected and what the policy suppressed.
//
// Sources, later ones winning: built-in defaults, the manifest's metadata, PLIX_MEMORY_*
// variables, the agent's .graph-memory/controls.json (booleans only, at most 256 KiB).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestovan::runtime::graph {

// Every counter only grows for the life of the process.
struct MemoryContextCounters {
  std::atomic<std::uint64_t> injected_episodic_total{0};
  std::atomic<std::uint64_t> injected_semantic_total{0};
  std::atomic<std::uint64_t> injected_conflict_total{0};
  std::atomic<std::uint64_t> injected_procedural_total{0};
  std::atomic<std::uint64_t> injected_pattern_candidate_total{0};
  std::atomic<std::uint64_t> injected_failure_recall_total{0};
  std::atomic<std::uint64_t> injected_trajectory_recap_total{0};
  std::atomic<std::uint64_t> injected_suggested_next_total{0};
  std::atomic<std::uint64_t> truncation_hits_total{0};
  std::atomic<std::uint64_t> skipped_low_quality_total{0};
  std::atomic<std::uint64_t> suppressed_reads{0};   // turns started in temporary mode
  std::atomic<std::uint64_t> suppressed_writes{0};  // write points refused by the policy
  std::atomic<std::uint64_t> ab_control_turns_total{0};
  std::atomic<std::uint64_t> rollout_suppressed_reads_total{0};
  std::atomic<std::uint64_t> rollout_suppressed_writes_total{0};
  std::atomic<std::uint64_t> graph_memory_kernel_notify_ok_total{0};
  std::atomic<std::uint64_t> graph_memory_kernel_notify_err_total{0};
  std::atomic<std::uint64_t> injected_lines_total{0};
  std::atomic<std::uint64_t> provenance_lines_total{0};
};
MemoryContextCounters& memory_context_counters();

inline constexpr std::uintmax_t kControlsFileMaxBytes = 262144;

struct MemoryContextPolicy {
  bool enabled = true;
  bool temporary_mode = false;
  bool include_provenance = true;
  bool include_episodic_hints = true;
  bool include_semantic_facts = true;
  bool include_conflicts = true;
  bool include_procedural_hints = true;
  bool include_suggested_pattern_candidates = true;
  bool include_failure_recall = true;
  std::uint64_t max_episodic_lines = 4;
  std::uint64_t max_semantic_lines = 5;
  std::uint64_t max_conflict_lines = 3;
  std::uint64_t max_procedural_lines = 3;
  std::uint64_t max_pattern_candidate_lines = 2;
  std::uint64_t max_episodic_chars = 700;
  std::uint64_t max_semantic_chars = 800;
  std::uint64_t max_conflict_chars = 420;
  std::uint64_t max_procedural_chars = 420;
  std::uint64_t max_pattern_candidate_chars = 320;
  std::uint64_t max_failure_recall_lines = 5;
  std::uint64_t max_failure_recall_chars = 600;
  std::int64_t recall_window_secs = 2'592'000;
  float semantic_confidence_floor = 0.55F;
  float contradiction_confidence_floor = 0.7F;
  std::int64_t semantic_ttl_secs = 7'776'000;
  std::string ab_variant = "default";
  std::string rollout_mode = "default";
  bool internal_agent = false;
  bool opt_in_agent = false;

  // Resolves the policy for a turn; `home` is the data home the control file lives under
  // (absent: the process's data home). Never fails: an unreadable source is skipped.
  static MemoryContextPolicy from_manifest_for_agent(const std::map<std::string, nlohmann::json>& metadata,
                                                     std::optional<std::string_view> agent_id,
                                                     std::optional<std::filesystem::path> home = std::nullopt);
  // Booleans of the agent's controls.json replace the fields they name.
  void apply_control_plane_overrides(const std::filesystem::path& controls_file);

  // Each refusal by the A/B arm or the rollout gate counts once per call.
  bool allow_reads() const;
  bool allow_writes() const;
  // One key per field, sorted by name.
  nlohmann::json to_json() const;

  friend bool operator==(const MemoryContextPolicy&, const MemoryContextPolicy&) = default;

 private:
  bool admitted_by_rollout() const;
};

// "1", "true", "yes", "on" / "0", "false", "no", "off" (trimmed, any case); else the default.
bool parse_bool_with_default(std::string_view text, bool fallback);
// A boolean member, or a string read by parse_bool_with_default; anything else the default.
bool metadata_bool(const std::map<std::string, nlohmann::json>& metadata, std::string_view key, bool fallback);

}  // namespace kestovan::runtime::graph
