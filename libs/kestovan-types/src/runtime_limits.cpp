#include "kestovan/types/runtime_limits.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/types/agent.hpp"

namespace kestovan::types {
namespace {

constexpr std::uint32_t kLoopCeiling = 64, kLoopCeilingUnbounded = 512;
constexpr std::uint64_t kHistoryCeiling = 1024, kHistoryCeilingUnbounded = 4096;
constexpr std::uint64_t kRetainedRunsCeiling = 512, kRetainedRunsCeilingUnbounded = 10000;
constexpr std::uint64_t kNinetyDaysSecs = 7'776'000;
constexpr std::uint64_t kNinetyDaysMs = 7'776'000'000;
constexpr std::uint64_t kSnapshotCountCeiling = 1024;
constexpr std::int64_t kDefaultEpisodicWindowSecs = 1800;

template <class T>
T at_least_one_at_most(T v, T ceiling) {
  return std::min<T>(std::max<T>(v, 1), ceiling);
}

// Zero or negative means "not set" for the episodic window, zero for the TTL, budget and
// thresholds. Counts of zero need nothing here: the ceiling lifts them to one.
void replace_unset(RuntimeLimitsConfig& s) {
  if (s.snapshot_episodic_window_secs <= 0) s.snapshot_episodic_window_secs = kDefaultEpisodicWindowSecs;
  if (s.workflow_run_ttl_secs == 0u) s.workflow_run_ttl_secs.reset();
  if (s.orchestration_default_budget_ms == 0u) s.orchestration_default_budget_ms.reset();
  if (s.context_overflow_soft_bps == 0) s.context_overflow_soft_bps = 7000;
  if (s.context_overflow_hard_bps == 0) s.context_overflow_hard_bps = 9000;
}

// The 17 fields the section and the effective limits share.
template <class From, class To>
void copy_shared(const From& f, To& t) {
  t.max_iterations = f.max_iterations;
  t.max_continuations = f.max_continuations;
  t.max_history_messages = f.max_history_messages;
  t.max_agent_call_depth = f.max_agent_call_depth;
  t.workflow_max_retained_runs = f.workflow_max_retained_runs;
  t.workflow_run_ttl_secs = f.workflow_run_ttl_secs;
  t.snapshot_episodic_window_secs = f.snapshot_episodic_window_secs;
  t.snapshot_episodic_max = f.snapshot_episodic_max;
  t.snapshot_semantic_top_n = f.snapshot_semantic_top_n;
  t.snapshot_procedural_top_n = f.snapshot_procedural_top_n;
  t.snapshot_persona_top_n = f.snapshot_persona_top_n;
  t.snapshot_non_episodic_window_secs = f.snapshot_non_episodic_window_secs;
  t.planner_max_wall_ms = f.planner_max_wall_ms;
  t.planner_max_replan_calls = f.planner_max_replan_calls;
  t.planner_max_repair_attempts = f.planner_max_repair_attempts;
  t.context_overflow_soft_bps = f.context_overflow_soft_bps;
  t.context_overflow_hard_bps = f.context_overflow_hard_bps;
}

const nlohmann::json* lookup(const ManifestMetadata& metadata, std::string_view key) {
  auto it = metadata.find(std::string(key));
  return it == metadata.end() ? nullptr : &it->second;
}

// Decimal text: optional sign ("-" only when allowed), digits only, no overflow.
// Yields the magnitude and whether it was negative.
std::optional<std::pair<std::uint64_t, bool>> parse_decimal(std::string_view text, bool allow_minus) {
  text = base::utf8::trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return std::pair{v, negative};
}

std::optional<std::uint64_t> read_unsigned(const nlohmann::json& j) {
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (j.is_number_integer()) {
    auto i = j.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return std::nullopt;
  }
  if (j.is_string()) {
    auto p = parse_decimal(j.get_ref<const std::string&>(), false);
    if (p) return p->first;
  }
  return std::nullopt;
}

std::optional<std::int64_t> read_signed(const nlohmann::json& j) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u <= kMax) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (j.is_number_integer()) return j.get<std::int64_t>();
  if (j.is_string()) {
    auto p = parse_decimal(j.get_ref<const std::string&>(), true);
    if (!p) return std::nullopt;
    auto [mag, negative] = *p;
    if (!negative) {
      if (mag > kMax) return std::nullopt;
      return static_cast<std::int64_t>(mag);
    }
    if (mag > kMax + 1) return std::nullopt;
    if (mag == kMax + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(mag);
  }
  return std::nullopt;
}

// Absent means "leave the global value"; a present empty optional means "no TTL".
std::optional<std::optional<std::uint64_t>> read_ttl(const nlohmann::json& j) {
  if (j.is_null()) return std::optional<std::uint64_t>{};
  if (j.is_string()) {
    std::string_view t = base::utf8::trim(j.get_ref<const std::string&>());
    if (t.empty() || base::ascii_lower(t) == "none" || t == "null") return std::optional<std::uint64_t>{};
  }
  if (auto v = read_unsigned(j)) return std::optional<std::uint64_t>{*v};
  return std::nullopt;
}

std::string section_text(const RuntimeLimitsConfig& s) { return base::to_json(s); }

}  // namespace

bool unbounded_runtime_mode_active(const RuntimeLimitsConfig& section) {
  if (!section.allow_unbounded_agent_loop) return false;
  const char* env = std::getenv("KESTOVAN_UNBOUNDED");
  return env != nullptr && std::string_view(env) == "1";
}

void RuntimeLimitsConfig::apply_ceiling(bool unbounded) {
  const std::uint32_t loop = unbounded ? kLoopCeilingUnbounded : kLoopCeiling;
  max_iterations = at_least_one_at_most(max_iterations, loop);
  max_continuations = at_least_one_at_most(max_continuations, loop);
  max_agent_call_depth = at_least_one_at_most(max_agent_call_depth, loop);
  max_history_messages =
      at_least_one_at_most(max_history_messages, unbounded ? kHistoryCeilingUnbounded : kHistoryCeiling);
  workflow_max_retained_runs = at_least_one_at_most(workflow_max_retained_runs,
                                                    unbounded ? kRetainedRunsCeilingUnbounded : kRetainedRunsCeiling);
  if (workflow_run_ttl_secs) workflow_run_ttl_secs = at_least_one_at_most(*workflow_run_ttl_secs, kNinetyDaysSecs);
  if (orchestration_default_budget_ms) {
    orchestration_default_budget_ms = at_least_one_at_most(*orchestration_default_budget_ms, kNinetyDaysMs);
  }
  snapshot_episodic_window_secs =
      std::clamp<std::int64_t>(snapshot_episodic_window_secs, 1, static_cast<std::int64_t>(kNinetyDaysSecs));
  snapshot_episodic_max = at_least_one_at_most(snapshot_episodic_max, kSnapshotCountCeiling);
  snapshot_semantic_top_n = at_least_one_at_most(snapshot_semantic_top_n, kSnapshotCountCeiling);
  snapshot_procedural_top_n = at_least_one_at_most(snapshot_procedural_top_n, kSnapshotCountCeiling);
  snapshot_persona_top_n = at_least_one_at_most(snapshot_persona_top_n, kSnapshotCountCeiling);

  // The hard threshold must stay above the soft one so trimming escalates in order.
  const std::uint32_t soft_raised = std::max<std::uint32_t>(context_overflow_soft_bps, 3000);
  const std::uint32_t soft = std::min<std::uint32_t>(soft_raised, 9800);
  const std::uint32_t hard_raised = std::max<std::uint32_t>(context_overflow_hard_bps, 4000);
  context_overflow_soft_bps = soft;
  context_overflow_hard_bps = hard_raised > soft ? std::min<std::uint32_t>(hard_raised, 9950)
                                                 : std::min<std::uint32_t>(soft_raised, 9450) + 500;
}

void RuntimeLimitsConfig::clamp_bounds() {
  const bool unbounded = unbounded_runtime_mode_active(*this);
  const RuntimeLimitsConfig before = *this;
  replace_unset(*this);
  apply_ceiling(unbounded);
  if (*this != before) {
    base::logger("types")->warn("runtime_limits clamped to safe bounds before={} after={} unbounded={}",
                                section_text(before), section_text(*this), unbounded);
  }
}

void EffectiveRuntimeLimits::clamp_merged(bool allow_unbounded) {
  RuntimeLimitsConfig section;
  copy_shared(*this, section);
  section.orchestration_default_budget_ms.reset();
  section.allow_unbounded_agent_loop = allow_unbounded;
  replace_unset(section);
  section.apply_ceiling(unbounded_runtime_mode_active(section));
  copy_shared(section, *this);
}

EffectiveRuntimeLimits EffectiveRuntimeLimits::from_global_and_metadata(const RuntimeLimitsConfig& global,
                                                                        const ManifestMetadata& metadata) {
  EffectiveRuntimeLimits e;
  copy_shared(global, e);
  auto set = [](auto& field, auto value) {
    if (value) field = *value;
  };
  set(e.max_iterations, meta_u32(metadata, "runtime_max_iterations"));
  set(e.max_continuations, meta_u32(metadata, "runtime_max_continuations"));
  set(e.max_history_messages, meta_usize(metadata, "runtime_max_history_messages"));
  set(e.max_agent_call_depth, meta_u32(metadata, "runtime_max_agent_call_depth"));
  set(e.workflow_max_retained_runs, meta_usize(metadata, "runtime_workflow_max_retained_runs"));
  if (const auto* ttl = lookup(metadata, "runtime_workflow_run_ttl_secs")) {
    if (auto v = read_ttl(*ttl)) e.workflow_run_ttl_secs = *v;
  }
  set(e.snapshot_episodic_window_secs, meta_i64(metadata, "runtime_snapshot_episodic_window_secs"));
  set(e.snapshot_episodic_max, meta_usize(metadata, "runtime_snapshot_episodic_max"));
  set(e.snapshot_semantic_top_n, meta_usize(metadata, "runtime_snapshot_semantic_top_n"));
  set(e.snapshot_procedural_top_n, meta_usize(metadata, "runtime_snapshot_procedural_top_n"));
  set(e.snapshot_persona_top_n, meta_usize(metadata, "runtime_snapshot_persona_top_n"));
  set(e.snapshot_non_episodic_window_secs, meta_i64(metadata, "runtime_snapshot_non_episodic_window_secs"));
  set(e.planner_max_wall_ms, meta_usize(metadata, "runtime_planner_max_wall_ms"));
  set(e.planner_max_replan_calls, meta_u32(metadata, "runtime_planner_max_replan_calls"));
  set(e.planner_max_repair_attempts, meta_u32(metadata, "runtime_planner_max_repair_attempts"));
  set(e.context_overflow_soft_bps, meta_u32(metadata, "runtime_context_overflow_soft_bps"));
  set(e.context_overflow_hard_bps, meta_u32(metadata, "runtime_context_overflow_hard_bps"));
  e.clamp_merged(global.allow_unbounded_agent_loop);
  return e;
}

EffectiveRuntimeLimits EffectiveRuntimeLimits::from_global_and_manifest(const RuntimeLimitsConfig& global,
                                                                        const AgentManifest& manifest) {
  return from_global_and_metadata(global, manifest.metadata);
}

std::optional<std::uint64_t> meta_usize(const ManifestMetadata& metadata, std::string_view key) {
  const auto* v = lookup(metadata, key);
  return v ? read_unsigned(*v) : std::nullopt;
}

std::optional<std::uint32_t> meta_u32(const ManifestMetadata& metadata, std::string_view key) {
  auto v = meta_usize(metadata, key);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::int64_t> meta_i64(const ManifestMetadata& metadata, std::string_view key) {
  const auto* v = lookup(metadata, key);
  return v ? read_signed(*v) : std::nullopt;
}

}  // namespace kestovan::types

KESTOVAN_INSTANTIATE_RECORD(kestovan::types::RuntimeLimitsConfig);
