#include "kestovan/channels/bridge/agent_error.hpp"

#include <array>

#include "kestovan/base/utf8.hpp"

namespace kestovan::channels {

namespace {

struct ErrorGroup {
  std::array<std::string_view, 8> needles;
  std::string_view reply;
};

// Tested in this order; the first group with a hit decides.
constexpr std::array<ErrorGroup, 6> kErrorGroups = {{
    {{"rate limit", "rate_limit", "429", "too many requests", "resource_exhausted"},
     "Rate limit reached, please try again later."},
    {{"authentication", "unauthorized", "invalid api key", "invalid x-goog-api-key", "incorrect api key",
      "permission denied", "billing", "quota exceeded"},
     "Service temporarily unavailable."},
    {{"context length", "token limit", "too many tokens", "maximum context", "max_tokens", "context window"},
     "Message too long, try a shorter request."},
    {{"overloaded", "503", "502", "server error", "internal error"},
     "The AI service is temporarily overloaded, please try again shortly."},
    {{"timeout", "timed out", "deadline"}, "Request timed out, please try again."},
    {{"model not found", "model_not_found"}, "The requested model is currently unavailable."},
}};

constexpr std::string_view kGeneric = "Something went wrong processing your request. Please try again.";
constexpr std::string_view kAgentError = "Agent error: ";
constexpr std::size_t kShownErrorBytes = 200;

}  // namespace

std::string sanitize_agent_error(std::string_view error) {
  const std::string lower = base::utf8::to_lower(error);
  for (const auto& group : kErrorGroups)
    for (const auto needle : group.needles)
      if (!needle.empty() && lower.find(needle) != std::string::npos) return std::string(group.reply);

  std::string_view rest = error;
  if (rest.starts_with("LLM driver error: "))
    rest.remove_prefix(18);
  else if (rest.starts_with(kAgentError))
    rest.remove_prefix(kAgentError.size());

  // A short first sentence says enough, even of a long or JSON-laden error.
  if (const auto stop = rest.find(". "); stop != std::string_view::npos) {
    const auto sentence = rest.substr(0, stop + 1);
    if (sentence.size() < rest.size() / 2) return std::string(kAgentError) + std::string(sentence);
  }
  if (rest.size() <= kShownErrorBytes && rest.find('{') == std::string_view::npos)
    return std::string(kAgentError) + std::string(rest);
  return std::string(kGeneric);
}

}  // namespace kestovan::channels
