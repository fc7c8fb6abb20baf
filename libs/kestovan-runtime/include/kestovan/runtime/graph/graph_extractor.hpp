#pragma once
// The facts and the tool pattern one finished turn leaves in graph memory. The fact heuristics
// are Unicode-aware regular expressions that run under a match limit: a reply crafted to make
// them backtrack ends the search and gives no fact, never a stalled turn.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/runtime/agent_loop/neighbours/turn_memory.hpp"

namespace kestovan::runtime::graph::graph_extractor {

inline constexpr std::size_t kMaxFactsPerTurn = 6;
// Steps one search may take before it gives up.
inline constexpr unsigned kMatchLimit = 200000;

// The semantic tagger's facts when it has any, else the heuristics; at most six.
std::vector<agent_loop::ExtractedFact> extract_facts_for_turn(std::string_view user_message, std::string_view reply,
                                                              std::span<const std::string> tools);
std::vector<agent_loop::ExtractedFact> extract_facts_heuristic(std::string_view user_message, std::string_view reply);
// "agent_delegation", "data_pipeline", "web_research" or "code_and_save", first match wins.
std::optional<agent_loop::PatternCandidate> extract_pattern(std::span<const std::string> tools);

}  // namespace kestovan::runtime::graph::graph_extractor
