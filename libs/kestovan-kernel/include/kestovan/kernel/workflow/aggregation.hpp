#pragma once
// The workflow engine's text functions: prompt templates, the local aggregations of a
// collect step, and the prompts and reply reading of the agent-based ones. Plain functions:
// no locks, no I/O, no logging. Variables are applied in name order, so equal inputs give
// equal prompts.

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/kernel/workflow/records.hpp"

namespace kestovan::kernel::workflow {

// A run's variables, by name.
using VariableMap = std::map<std::string, std::string>;

// The default of a collect step without a strategy.
inline constexpr std::string_view kDefaultCollectSeparator = "\n\n---\n\n";

// Concatenate, JsonArray and Consensus; the agent strategies answer an error (none at all
// for no candidates, which always give the empty text).
std::expected<std::string, std::string> apply_aggregation(const AggregationStrategy& strategy,
                                                          const std::vector<std::string>& candidates);
// "1. a\n\n2. b".
std::string format_numbered_candidates(const std::vector<std::string>& candidates);
// The candidates as one compact JSON array of strings.
std::string candidates_json_array(const std::vector<std::string>& candidates);
std::string best_of_prompt(std::string_view criteria, const std::vector<std::string>& candidates);
std::string summarize_prompt(std::optional<std::uint64_t> max_length, const std::vector<std::string>& candidates);
std::string expand_custom_aggregation_prompt(std::string_view aggregation_prompt,
                                             const std::vector<std::string>& candidates, std::string_view input,
                                             const VariableMap& variables);
// The evaluator's pick, counted from 0, or the error text.
std::expected<std::size_t, std::string> parse_best_of_choice(std::string_view reply, std::size_t candidates);
// The step through which an aggregator agent is asked: the collect step's time limit and
// error mode, named "{name}→aggregate".
WorkflowStep synth_aggregate_step(const WorkflowStep& collect, StepAgent agent, std::string prompt);
// "{{input}}" first, then each variable's placeholder in name order.
std::string expand_variables(std::string_view prompt_template, std::string_view input, const VariableMap& variables);

}  // namespace kestovan::kernel::workflow
