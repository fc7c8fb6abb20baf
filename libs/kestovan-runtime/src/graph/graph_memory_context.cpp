#include "kestovan/runtime/graph/graph_memory_context.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/context/prompt_sections.hpp"
#include "kestovan/runtime/graph/memory_context_policy.hpp"

namespace kestovan::runtime::graph {

bool PromptMemoryContext::is_empty() const {
  return recent_attempts.empty() && known_facts.empty() && known_conflicts.empty() && suggested_procedure.empty() &&
         failure_recall.empty() && trajectory_recap.empty() && suggested_next.empty() &&
         suggested_pattern_candidates.empty();
}

std::string PromptMemoryContext::to_prompt_block() const {
  return context::build_graph_memory_sections_masked(
      {recent_attempts, failure_recall, trajectory_recap, known_facts, known_conflicts, suggested_pattern_candidates,
       suggested_procedure, suggested_next},
      0xFF);
}

std::vector<plix::context_compiler::Segment> PromptMemoryContext::to_memory_block_segments() const {
  namespace cc = plix::context_compiler;
  const std::pair<const std::vector<std::string>*, std::string_view> sections[] = {
      {&recent_attempts, "RecentAttempts"},         {&failure_recall, "FailureRecall"},
      {&trajectory_recap, "TrajectoryRecap"},       {&known_facts, "KnownFacts"},
      {&known_conflicts, "KnownConflicts"},         {&suggested_pattern_candidates, "SuggestedPatternCandidates"},
      {&suggested_procedure, "SuggestedProcedure"}, {&suggested_next, "SuggestedNext"}};
  const std::string_view names[] = {"graph_recent_attempts",     "graph_failure_recall",
                                    "graph_trajectory_recap",    "graph_known_facts",
                                    "graph_known_conflicts",     "graph_suggested_pattern_candidates",
                                    "graph_suggested_procedure", "graph_suggested_next"};
  std::vector<cc::Segment> out;
  for (std::size_t i = 0; i < std::size(sections); ++i) {
    const auto& [lines, title] = sections[i];
    if (lines->empty()) continue;
    cc::Segment s;
    s.content = "## " + std::string(title) + "\n";
    for (const auto& line : *lines) s.content += "- " + line + "\n";
    s.name = std::string(names[i]);
    s.turn_age = 0;
    s.importance = 1.0f;
    s.role = cc::kRoleSystem;
    s.kind = cc::SegmentKind::MemoryBlock;
    out.push_back(std::move(s));
  }
  return out;
}

std::string prompt_line_text(std::string_view text) {
  const std::string valid = base::utf8::sanitize(text);
  std::string out;
  out.reserve(valid.size());
  std::size_t pos = 0;
  while (pos < valid.size()) {
    const char32_t cp = base::utf8::decode(valid, pos);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) continue;
    base::utf8::append(out, cp);
  }
  return out;
}

namespace {

// Takes the line when the budgets allow it; false once the walk has to stop.
bool admit(std::string& line, std::size_t& used, std::size_t max_chars, std::uint64_t& hits) {
  line = prompt_line_text(line);
  used += base::utf8::char_count(line);
  if (used > max_chars) {
    ++hits;
    return false;
  }
  return true;
}

}  // namespace

void append_limited_line_pairs(std::vector<std::string>& section, std::vector<InjectedMemoryRef>& refs,
                               std::vector<std::pair<std::string, base::Uuid>> candidates, std::string_view block,
                               std::string_view kind, std::size_t max_lines, std::size_t max_chars,
                               std::uint64_t& hits) {
  std::size_t used = 0;
  std::size_t taken = 0;
  for (auto& [line, id] : candidates) {
    if (taken >= max_lines) break;
    if (!admit(line, used, max_chars, hits)) break;
    refs.push_back({std::string(kind), std::string(block), line, id});
    section.push_back(std::move(line));
    ++taken;
  }
}

void append_limited_lines(std::vector<std::string>& section, std::vector<std::string> candidates, std::size_t max_lines,
                          std::size_t max_chars, std::uint64_t& hits) {
  std::size_t used = 0;
  std::size_t taken = 0;
  for (auto& line : candidates) {
    if (taken >= max_lines) break;
    if (!admit(line, used, max_chars, hits)) break;
    section.push_back(std::move(line));
    ++taken;
  }
}

std::uint64_t count_provenance_lines(const PromptMemoryContext& ctx) {
  std::uint64_t n = 0;
  for (const auto* section :
       {&ctx.recent_attempts, &ctx.known_facts, &ctx.known_conflicts, &ctx.suggested_procedure, &ctx.failure_recall,
        &ctx.trajectory_recap, &ctx.suggested_next, &ctx.suggested_pattern_candidates})
    for (const auto& line : *section)
      if (line.find('[') != std::string::npos && line.find(']') != std::string::npos) ++n;
  return n;
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t n) {
  if (base::utf8::char_count(text) <= n) return std::string(text);
  if (n == 0) return "\u2026";
  return std::string(base::utf8::take_chars(text, n - 1)) + "\u2026";
}

std::string short_id(const base::Uuid& id) { return id.to_string().substr(0, 8); }

std::string short_id_str(std::string_view text) {
  if (text.empty()) return "n/a";
  return std::string(base::utf8::take_chars(text, 8));
}

std::string join_tools(const std::vector<std::string>& tools) {
  if (tools.empty()) return "_none_";
  std::string joined;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (i) joined += ',';
    joined += tools[i];
  }
  return truncate_with_ellipsis(joined, 96);
}

bool memory_switch_on(const char* value) {
  if (!value || !base::utf8::is_valid(value)) return false;
  const std::string v = base::ascii_lower(base::utf8::trim(value));
  return !(v.empty() || v == "0" || v == "no" || v == "off" || v == "false");
}

bool memory_include_suggested_next_env() { return memory_switch_on(std::getenv("PLIX_MEMORY_INCLUDE_SUGGESTED_NEXT")); }

bool memory_include_trajectory_recap_env() {
  return memory_switch_on(std::getenv("PLIX_MEMORY_INCLUDE_TRAJECTORY_RECAP"));
}

// ---- metrics and the selection snapshot ----

namespace {

struct SelectionSnapshot {
  std::mutex mu;
  std::vector<nlohmann::json> entries;
};

SelectionSnapshot& selection_snapshot() {
  static SelectionSnapshot snapshot;
  return snapshot;
}

// The variable exactly as set (no trimming), parsed whole as a float.
std::optional<double> env_float(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !base::utf8::is_valid(v) || !*v || base::ascii_trim_start(v).size() != std::strlen(v)) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(v, &end);
  if (end == v || *end != '\0') return std::nullopt;
  return d;
}

std::uint64_t env_count(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !base::utf8::is_valid(v)) return fallback;
  std::string_view t(v);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (t.empty() || ec != std::errc{} || end != t.data() + t.size()) return fallback;
  return out;
}

nlohmann::json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

}  // namespace

nlohmann::json memory_context_metrics() {
  const MemoryContextCounters& c = memory_context_counters();
  const std::uint64_t lines = c.injected_lines_total.load();
  const std::uint64_t prov = c.provenance_lines_total.load();
  const double coverage = lines == 0 ? 1.0 : static_cast<double>(prov) / static_cast<double>(lines);
  double floor = 0.95;
  if (auto f = env_float("PLIX_MEMORY_PROVENANCE_COVERAGE_FLOOR"); f && *f >= 0.0 && *f <= 1.0) floor = *f;
  const std::uint64_t min_lines = env_count("PLIX_MEMORY_PROVENANCE_MIN_LINES", 20);
  const std::uint64_t semantic = c.injected_semantic_total.load();
  const std::uint64_t conflicts = c.injected_conflict_total.load();
  const double conflict_ratio = semantic == 0 ? 0.0 : static_cast<double>(conflicts) / static_cast<double>(semantic);
  double conflict_max = 0.75;
  if (auto f = env_float("PLIX_MEMORY_CONFLICT_RATIO_MAX"); f && *f >= 0.0) conflict_max = *f;
  const std::uint64_t min_semantic = env_count("PLIX_MEMORY_CONFLICT_RATIO_MIN_SEMANTIC", 20);
  return nlohmann::json{
      {"injected_episodic_total", c.injected_episodic_total.load()},
      {"injected_semantic_total", semantic},
      {"injected_conflict_total", conflicts},
      {"injected_procedural_total", c.injected_procedural_total.load()},
      {"injected_pattern_candidate_total", c.injected_pattern_candidate_total.load()},
      {"injected_failure_recall_total", c.injected_failure_recall_total.load()},
      {"injected_trajectory_recap_total", c.injected_trajectory_recap_total.load()},
      {"injected_suggested_next_total", c.injected_suggested_next_total.load()},
      {"truncation_hits_total", c.truncation_hits_total.load()},
      {"skipped_low_quality_total", c.skipped_low_quality_total.load()},
      {"temp_mode_suppressed_reads_total", c.suppressed_reads.load()},
      {"temp_mode_suppressed_writes_total", c.suppressed_writes.load()},
      {"ab_control_turns_total", c.ab_control_turns_total.load()},
      {"rollout_suppressed_reads_total", c.rollout_suppressed_reads_total.load()},
      {"rollout_suppressed_writes_total", c.rollout_suppressed_writes_total.load()},
      {"graph_memory_kernel_notify_ok_total", c.graph_memory_kernel_notify_ok_total.load()},
      {"graph_memory_kernel_notify_err_total", c.graph_memory_kernel_notify_err_total.load()},
      {"injected_lines_total", lines},
      {"provenance_lines_total", prov},
      {"provenance_coverage_ratio", finite_or_null(coverage)},
      {"provenance_coverage_floor", finite_or_null(floor)},
      {"provenance_coverage_min_lines", min_lines},
      {"provenance_gate_pass", coverage >= floor || lines < min_lines},
      {"conflict_ratio", finite_or_null(conflict_ratio)},
      {"conflict_ratio_max", finite_or_null(conflict_max)},
      {"conflict_ratio_min_semantic", min_semantic},
      {"contradiction_gate_pass", conflict_ratio <= conflict_max || semantic < min_semantic},
  };
}

std::vector<nlohmann::json> latest_selection_debug(std::size_t limit) {
  SelectionSnapshot& s = selection_snapshot();
  std::lock_guard l(s.mu);
  const std::size_t n = std::min(std::max<std::size_t>(limit, 1), s.entries.size());
  return {s.entries.begin(), s.entries.begin() + static_cast<std::ptrdiff_t>(n)};
}

void replace_selection_debug_snapshot(const std::vector<nlohmann::json>& entries) {
  std::vector<nlohmann::json> kept(
      entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(entries.size(), 40)));
  SelectionSnapshot& s = selection_snapshot();
  std::lock_guard l(s.mu);
  s.entries = std::move(kept);
}

}  // namespace kestovan::runtime::graph
