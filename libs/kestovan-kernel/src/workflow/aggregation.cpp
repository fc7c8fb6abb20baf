#include "kestovan/kernel/workflow/aggregation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "kestovan/base/json_text.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::kernel::workflow {

namespace {

using Alt = AggregationStrategyAlternatives;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  if (start == 0) return;
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

void apply_variables(std::string& text, const VariableMap& variables) {
  for (const auto& [name, value] : variables) replace_all(text, "{{" + name + "}}", value);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

std::string consensus(float threshold, const std::vector<std::string>& candidates) {
  // Counted in candidate order, so among tied texts the one met first wins.
  std::vector<std::pair<std::string_view, std::size_t>> counts;
  for (const auto& c : candidates) {
    const std::string_view trimmed = base::utf8::trim(c);
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& e) { return e.first == trimmed; });
    if (it == counts.end())
      counts.emplace_back(trimmed, 1);
    else
      ++it->second;
  }
  const float clamped = std::isnan(threshold) ? 0.0f : std::clamp(threshold, 0.0f, 1.0f);
  const float scaled = std::ceil(clamped * static_cast<float>(candidates.size()));
  const std::size_t required = std::max<std::size_t>(1, static_cast<std::size_t>(scaled));
  std::size_t best = 0;
  for (std::size_t i = 1; i < counts.size(); ++i)
    if (counts[i].second > counts[best].second) best = i;
  if (counts[best].second >= required) return std::string(counts[best].first);
  return join(candidates, "\n");
}

// Digits with at most one leading plus sign, within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::string_view strip_punctuation(std::string_view s) {
  constexpr std::string_view kSet = ".,;:!?()[]{}\"'";
  while (!s.empty() && kSet.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && kSet.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string candidates_json_array(const std::vector<std::string>& candidates) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& c : candidates) array.push_back(c);
  return base::compact_json(array);
}

std::expected<std::string, std::string> apply_aggregation(const AggregationStrategy& strategy,
                                                          const std::vector<std::string>& candidates) {
  if (candidates.empty()) return std::string();
  if (const auto* c = strategy.get_if<Alt::Concatenate>()) return join(candidates, c->separator);
  if (strategy.get_if<Alt::JsonArray>()) return candidates_json_array(candidates);
  if (const auto* c = strategy.get_if<Alt::Consensus>()) return consensus(c->threshold, candidates);
  return std::unexpected(
      std::string("apply_aggregation() supports only concatenate/json_array/consensus; use agent collect path"));
}

std::string format_numbered_candidates(const std::vector<std::string>& candidates) {
  std::string out;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += fmt::format("{}. {}", i + 1, candidates[i]);
  }
  return out;
}

std::string best_of_prompt(std::string_view criteria, const std::vector<std::string>& candidates) {
  return fmt::format(
      "You are evaluating multiple candidate responses.\n\nCriteria:\n{}\n\nCandidates:\n\n{}\n\nReply with ONLY the "
      "number (1 to {}) of the single best candidate. No other text.",
      criteria, format_numbered_candidates(candidates), candidates.size());
}

std::string summarize_prompt(std::optional<std::uint64_t> max_length, const std::vector<std::string>& candidates) {
  const std::string hint =
      max_length ? fmt::format("Keep the summary under approximately {} characters.", *max_length) : std::string();
  return fmt::format("Summarize the following texts into one coherent response. {}\n\n{}", hint,
                     format_numbered_candidates(candidates));
}

std::string expand_custom_aggregation_prompt(std::string_view aggregation_prompt,
                                             const std::vector<std::string>& candidates, std::string_view input,
                                             const VariableMap& variables) {
  std::string out(aggregation_prompt);
  replace_all(out, "{{outputs_json}}", candidates_json_array(candidates));
  replace_all(out, "{{outputs}}", format_numbered_candidates(candidates));
  replace_all(out, "{{input}}", input);
  apply_variables(out, variables);
  return out;
}

std::expected<std::size_t, std::string> parse_best_of_choice(std::string_view reply, std::size_t candidates) {
  if (candidates == 0) return std::unexpected(std::string("no candidates for BestOf"));
  const std::string_view trimmed = base::utf8::trim(reply);
  auto in_range = [&](std::uint64_t k) { return k >= 1 && k <= candidates; };
  for (std::string_view piece : base::utf8::split_whitespace(trimmed))
    if (auto k = parse_unsigned(strip_punctuation(piece)); k && in_range(*k)) return static_cast<std::size_t>(*k - 1);
  for (std::size_t i = 0; i < trimmed.size();) {
    if (trimmed[i] < '0' || trimmed[i] > '9') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < trimmed.size() && trimmed[end] >= '0' && trimmed[end] <= '9') ++end;
    if (auto k = parse_unsigned(trimmed.substr(i, end - i)); k && in_range(*k)) return static_cast<std::size_t>(*k - 1);
    i = end;
  }
  return std::unexpected(fmt::format("could not parse candidate index 1..{} from evaluator reply: {}", candidates,
                                     base::utf8::debug_quoted(reply)));
}

WorkflowStep synth_aggregate_step(const WorkflowStep& collect, StepAgent agent, std::string prompt) {
  WorkflowStep step;
  step.name = collect.name + "\u2192aggregate";
  step.agent = std::move(agent);
  step.prompt_template = std::move(prompt);
  step.mode = StepModeAlternatives::Sequential{};
  step.timeout_secs = collect.timeout_secs;
  step.error_mode = collect.error_mode;
  return step;
}

std::string expand_variables(std::string_view prompt_template, std::string_view input, const VariableMap& variables) {
  std::string out(prompt_template);
  replace_all(out, "{{input}}", input);
  apply_variables(out, variables);
  return out;
}

}  // namespace kestovan::kernel::workflow
