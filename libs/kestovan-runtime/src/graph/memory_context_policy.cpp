#include "kestovan/runtime/graph/memory_context_policy.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/types/config/data_home.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::graph {

MemoryContextCounters& memory_context_counters() {
  static MemoryContextCounters counters;
  return counters;
}

bool parse_bool_with_default(std::string_view text, bool fallback) {
  const std::string v = base::ascii_lower(base::utf8::trim(text));
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return fallback;
}

bool metadata_bool(const std::map<std::string, nlohmann::json>& metadata, std::string_view key, bool fallback) {
  // The map's lookup takes a string: one buffer per thread spares a policy's dozen allocations.
  thread_local std::string lookup;
  lookup.assign(key);
  auto it = metadata.find(lookup);
  if (it == metadata.end()) return fallback;
  if (it->second.is_boolean()) return it->second.get<bool>();
  if (it->second.is_string()) return parse_bool_with_default(it->second.get_ref<const std::string&>(), fallback);
  return fallback;
}

namespace {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string_view> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !base::utf8::is_valid(v)) return std::nullopt;
  return std::string_view(v);
}

void env_bool(bool& field, const char* name) {
  if (auto v = env_utf8(name)) field = parse_bool_with_default(*v, field);
}

std::string metadata_word(const std::map<std::string, nlohmann::json>& metadata, const char* key, const char* env) {
  std::string word = "default";
  if (auto it = metadata.find(key); it != metadata.end() && it->second.is_string())
    word = it->second.get<std::string>();
  word = base::ascii_lower(base::utf8::trim(word));
  if (auto v = env_utf8(env)) word = base::ascii_lower(base::utf8::trim(*v));
  return word;
}

}  // namespace

MemoryContextPolicy MemoryContextPolicy::from_manifest_for_agent(const std::map<std::string, nlohmann::json>& metadata,
                                                                 std::optional<std::string_view> agent_id,
                                                                 std::optional<std::filesystem::path> home) {
  MemoryContextPolicy p;
  p.enabled = metadata_bool(metadata, "memory_enabled", true);
  p.temporary_mode = metadata_bool(metadata, "memory_temporary_mode", false);
  p.include_provenance = metadata_bool(metadata, "memory_include_provenance", true);
  p.include_episodic_hints = metadata_bool(metadata, "memory_include_episodic_hints", true);
  p.include_semantic_facts = metadata_bool(metadata, "memory_include_semantic_facts", true);
  p.include_conflicts = metadata_bool(metadata, "memory_include_conflicts", true);
  p.include_procedural_hints = metadata_bool(metadata, "memory_include_procedural_hints", true);
  p.include_suggested_pattern_candidates = metadata_bool(metadata, "memory_include_suggested_pattern_candidates", true);
  p.include_failure_recall = metadata_bool(metadata, "memory_include_failure_recall", true);

  env_bool(p.enabled, "PLIX_MEMORY_ENABLED");
  env_bool(p.temporary_mode, "PLIX_MEMORY_TEMPORARY_MODE");
  env_bool(p.include_procedural_hints, "PLIX_MEMORY_INCLUDE_PROCEDURAL_HINTS");
  env_bool(p.include_suggested_pattern_candidates, "PLIX_MEMORY_INCLUDE_SUGGESTED_PATTERN_CANDIDATES");
  env_bool(p.include_episodic_hints, "PLIX_MEMORY_INCLUDE_EPISODIC_HINTS");
  env_bool(p.include_semantic_facts, "PLIX_MEMORY_INCLUDE_SEMANTIC_FACTS");
  env_bool(p.include_conflicts, "PLIX_MEMORY_INCLUDE_CONFLICTS");
  env_bool(p.include_failure_recall, "PLIX_MEMORY_INCLUDE_FAILURE_RECALL");

  p.ab_variant = metadata_word(metadata, "memory_ab_variant", "PLIX_MEMORY_AB_VARIANT");
  p.rollout_mode = metadata_word(metadata, "memory_rollout", "PLIX_MEMORY_ROLLOUT");
  p.internal_agent = metadata_bool(metadata, "memory_internal_agent", false);
  p.opt_in_agent = metadata_bool(metadata, "memory_opt_in", false);

  // The id names a folder: one that is not a single path component never reaches the disk.
  if (agent_id && !agent_id->empty() && *agent_id != "." && *agent_id != ".." &&
      agent_id->find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos) {
    const std::filesystem::path base = home ? *home : types::duskwell_home_dir();
    p.apply_control_plane_overrides(base / "agents" / std::string(*agent_id) / ".graph-memory" / "controls.json");
  }
  return p;
}

void MemoryContextPolicy::apply_control_plane_overrides(const std::filesystem::path& controls_file) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(controls_file, ec);
  if (ec) return;
  if (size > kControlsFileMaxBytes) {
    log()->warn("graph-memory controls.json exceeds read cap; ignoring overrides path={} size={} max={}",
                controls_file.string(), size, kControlsFileMaxBytes);
    return;
  }
  std::ifstream in(controls_file, std::ios::binary);
  if (!in) return;
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(size));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (!base::utf8::is_valid(text)) return;
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return;
  const std::pair<const char*, bool MemoryContextPolicy::*> keys[] = {
      {"memory_enabled", &MemoryContextPolicy::enabled},
      {"temporary_mode", &MemoryContextPolicy::temporary_mode},
      {"include_episodic_hints", &MemoryContextPolicy::include_episodic_hints},
      {"include_semantic_facts", &MemoryContextPolicy::include_semantic_facts},
      {"include_conflicts", &MemoryContextPolicy::include_conflicts},
      {"include_procedural_hints", &MemoryContextPolicy::include_procedural_hints},
      {"include_suggested_pattern_candidates", &MemoryContextPolicy::include_suggested_pattern_candidates},
      {"include_failure_recall", &MemoryContextPolicy::include_failure_recall},
  };
  for (const auto& [key, field] : keys)
    if (auto it = doc.find(key); it != doc.end() && it->is_boolean()) this->*field = it->get<bool>();
}

bool MemoryContextPolicy::admitted_by_rollout() const {
  if (rollout_mode == "off") return false;
  if (rollout_mode == "opt_in") return opt_in_agent || internal_agent;
  if (rollout_mode == "internal") return internal_agent;
  return true;
}

bool MemoryContextPolicy::allow_reads() const {
  if (ab_variant == "control") {
    memory_context_counters().ab_control_turns_total.fetch_add(1);
    return false;
  }
  if (!admitted_by_rollout()) {
    memory_context_counters().rollout_suppressed_reads_total.fetch_add(1);
    return false;
  }
  return enabled && !temporary_mode;
}

bool MemoryContextPolicy::allow_writes() const {
  if (!admitted_by_rollout()) {
    memory_context_counters().rollout_suppressed_writes_total.fetch_add(1);
    return false;
  }
  return enabled && !temporary_mode;
}

nlohmann::json MemoryContextPolicy::to_json() const {
  // nlohmann's object keeps its keys sorted.
  return nlohmann::json{
      {"enabled", enabled},
      {"temporary_mode", temporary_mode},
      {"include_provenance", include_provenance},
      {"include_episodic_hints", include_episodic_hints},
      {"include_semantic_facts", include_semantic_facts},
      {"include_conflicts", include_conflicts},
      {"include_procedural_hints", include_procedural_hints},
      {"include_suggested_pattern_candidates", include_suggested_pattern_candidates},
      {"include_failure_recall", include_failure_recall},
      {"max_episodic_lines", max_episodic_lines},
      {"max_semantic_lines", max_semantic_lines},
      {"max_conflict_lines", max_conflict_lines},
      {"max_procedural_lines", max_procedural_lines},
      {"max_pattern_candidate_lines", max_pattern_candidate_lines},
      {"max_episodic_chars", max_episodic_chars},
      {"max_semantic_chars", max_semantic_chars},
      {"max_conflict_chars", max_conflict_chars},
      {"max_procedural_chars", max_procedural_chars},
      {"max_pattern_candidate_chars", max_pattern_candidate_chars},
      {"max_failure_recall_lines", max_failure_recall_lines},
      {"max_failure_recall_chars", max_failure_recall_chars},
      {"recall_window_secs", recall_window_secs},
      {"semantic_confidence_floor", semantic_confidence_floor},
      {"contradiction_confidence_floor", contradiction_confidence_floor},
      {"semantic_ttl_secs", semantic_ttl_secs},
      {"ab_variant", ab_variant},
      {"rollout_mode", rollout_mode},
      {"internal_agent", internal_agent},
      {"opt_in_agent", opt_in_agent},
  };
}

}  // namespace kestovan::runtime::graph
