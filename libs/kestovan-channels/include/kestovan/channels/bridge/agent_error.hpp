#pragma once
// What a chat user sees when an agent run failed.

#include <string>
#include <string_view>

namespace kestovan::channels {

// A fixed text for the known kinds of failure (rate limits, credentials, oversized
// requests, overloaded providers, time-outs, missing models); otherwise the error's first
// short sentence or the whole error when it is short and holds no JSON, else a generic text.
std::string sanitize_agent_error(std::string_view error);

}  // namespace kestovan::channels
