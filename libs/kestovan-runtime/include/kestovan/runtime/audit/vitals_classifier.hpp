#pragma once
// Cognitive vitals of one model response: a gate, a phase with its figure, a trust score and
// the statistics behind them. `classify` reads the per-token log-probabilities that
// OpenAI-compatible providers return; `classify_from_text` judges the text alone. Pure.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/runtime/agent_loop/neighbours/telemetry.hpp"
#include "kestovan/types/message.hpp"
#include "plix/contracts/vitals.hpp"

namespace kestovan::runtime::audit {

using plix::contracts::CognitiveVitals;
using plix::contracts::VitalsGate;

// One generated token with its natural-log probability and the alternatives the provider
// listed (the chosen token may be among them).
struct TokenLogprob {
  std::string token;
  float logprob = 0;
  std::vector<std::pair<std::string, float>> top_logprobs;
};

float position_entropy(const TokenLogprob& token);
// Nothing for an empty list; at most the first 24 tokens are read.
std::optional<CognitiveVitals> classify(std::span<const TokenLogprob> tokens);
// Nothing when the text is empty or white space and there are no tool calls.
std::optional<CognitiveVitals> classify_from_text(std::string_view text, std::size_t tool_calls);
// The text blocks joined with single spaces, classified as text.
std::optional<CognitiveVitals> heuristic_vitals_from_content(std::span<const types::ContentBlock> content,
                                                             std::size_t tool_calls);

// The text classifier as the agent loop asks for it, for replies that came without vitals.
const agent_loop::VitalsClassifier& loop_vitals_classifier();

}  // namespace kestovan::runtime::audit
