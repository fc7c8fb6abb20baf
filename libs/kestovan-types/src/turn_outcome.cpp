#include "kestovan/types/turn_outcome.hpp"

namespace kestovan::types {

namespace {

// Phrases the runtime writes when the provider failed.
constexpr std::array<std::string_view, 3> kProviderFailures = {
    "inference backend returned empty responses repeatedly",
    "No assistant text (0 tokens)",
    "model call did not complete",
};

// Beginnings of the runtime's placeholders for a model that produced no text.
constexpr std::array<std::string_view, 4> kEmptyPlaceholders = {
    "[Task completed \u2014 the agent executed tools but did not produce a text summary.]",
    "[The model returned an empty response.",
    "[Partial response \u2014 token limit reached with no text output.]",
    "[The agent completed processing but returned no text response.",
};

}  // namespace

TurnOutcome classify_turn_outcome(std::string_view text, bool silent) {
  if (silent) return TurnOutcome::UserSilent;
  for (auto phrase : kProviderFailures)
    if (text.find(phrase) != std::string_view::npos) return TurnOutcome::ProviderError;
  for (auto prefix : kEmptyPlaceholders)
    if (text.starts_with(prefix)) return TurnOutcome::EmptyModel;
  return TurnOutcome::Completed;
}

}  // namespace kestovan::types
