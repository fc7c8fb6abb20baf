#pragma once
// The graph memory chosen for one turn's prompt: eight budgeted sections of plain lines, the
// node each line came from, the selection's debug entries and counters, and the helpers that
// fill a section within its line and character budgets.
//
// Lines come from stored node text, some of it written from outside input (inbox imports,
// tool output), so every line loses its control characters and invalid bytes before it is
// measured: a stored newline cannot open a section of its own, and the budgets count what
// the prompt actually shows.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/base/uuid.hpp"
#include "plix/context_compiler/segment.hpp"

namespace kestovan::runtime::graph {

// One admitted prompt line with its section and source node.
struct InjectedMemoryRef {
  std::string kind;   // "episodic", "semantic", "procedural", "failure", ...
  std::string block;  // the section name, such as "RecentAttempts"
  std::string line;
  base::Uuid node_id;
  friend bool operator==(const InjectedMemoryRef&, const InjectedMemoryRef&) = default;
};

struct PromptMemoryContext {
  std::vector<std::string> recent_attempts;
  std::vector<std::string> known_facts;
  std::vector<std::string> known_conflicts;
  std::vector<std::string> suggested_procedure;
  std::vector<std::string> failure_recall;
  std::vector<std::string> trajectory_recap;
  std::vector<std::string> suggested_next;
  std::vector<std::string> suggested_pattern_candidates;
  std::vector<nlohmann::json> selection_debug;
  std::vector<std::string> selected_procedure_ids;
  std::vector<InjectedMemoryRef> injected_refs;
  std::uint64_t skipped_low_quality = 0;
  std::uint64_t truncation_hits = 0;
  std::uint64_t provenance_lines = 0;

  // True when none of the eight sections holds a line.
  bool is_empty() const;
  // The Markdown block the system prompt gets: each non-empty section under its heading, in
  // the fixed order; empty for an empty record.
  std::string to_prompt_block() const;
  // One context-compiler memory block per non-empty section, in the same order, for a compiler
  // that takes graph memory apart from the system prompt.
  std::vector<plix::context_compiler::Segment> to_memory_block_segments() const;
};

// The process-wide counters as the status route shows them, with the two quality gates.
nlohmann::json memory_context_metrics();
// The first max(limit, 1) debug entries of the latest selection.
std::vector<nlohmann::json> latest_selection_debug(std::size_t limit);
// Replaces the latest selection's entries with (at most 40 of) these.
void replace_selection_debug_snapshot(const std::vector<nlohmann::json>& entries);

// The text as one prompt line: invalid bytes become U+FFFD and control characters (C0, DEL
// and C1) are dropped.
std::string prompt_line_text(std::string_view text);

// Walks the pairs (line, node id) while fewer than `max_lines` were taken; a line whose length
// in characters brings the running sum over `max_chars` ends the walk and counts one hit. Each
// line taken goes into the section with a reference (kind, block, line, node id).
void append_limited_line_pairs(std::vector<std::string>& section, std::vector<InjectedMemoryRef>& refs,
                               std::vector<std::pair<std::string, base::Uuid>> candidates, std::string_view block,
                               std::string_view kind, std::size_t max_lines, std::size_t max_chars,
                               std::uint64_t& hits);
// The same walk for plain lines.
void append_limited_lines(std::vector<std::string>& section, std::vector<std::string> candidates, std::size_t max_lines,
                          std::size_t max_chars, std::uint64_t& hits);

// The lines of the eight sections holding both "[" and "]".
std::uint64_t count_provenance_lines(const PromptMemoryContext& ctx);
// Text over n characters: its first n - 1 characters and "…"; n of 0 gives "…".
std::string truncate_with_ellipsis(std::string_view text, std::size_t n);
// The first 8 characters of the id's hyphenated form.
std::string short_id(const base::Uuid& id);
// The first 8 characters, or "n/a" for empty text.
std::string short_id_str(std::string_view text);
// Names joined by "," and cut to 96 characters; "_none_" for none.
std::string join_tools(const std::vector<std::string>& tools);

// PLIX_MEMORY_INCLUDE_SUGGESTED_NEXT and PLIX_MEMORY_INCLUDE_TRAJECTORY_RECAP, read at each
// call: off when unset, blank, "0", "no", "off" or "false".
bool memory_include_suggested_next_env();
bool memory_include_trajectory_recap_env();
// The rule of the two switches for a value (absent: unset).
bool memory_switch_on(const char* value);

}  // namespace kestovan::runtime::graph
