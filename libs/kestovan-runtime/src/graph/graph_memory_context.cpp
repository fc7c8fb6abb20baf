#include "kestovan/runtime/graph/graph_memory_context.hpp"

#include <cstdlib>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::graph {

bool PromptMemoryContext::is_empty() const {
  return recent_attempts.empty() && known_facts.empty() && known_conflicts.empty() && suggested_procedure.empty() &&
         failure_recall.empty() && trajectory_recap.empty() && suggested_next.empty() &&
         suggested_pattern_candidates.empty();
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

}  // namespace kestovan::runtime::graph
