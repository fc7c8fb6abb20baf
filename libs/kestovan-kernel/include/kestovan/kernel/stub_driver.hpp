#pragma once
// The driver the kernel falls back to when no provider could be set up: every call fails
// with setup instructions, so the kernel still boots and a provider can be configured from
// the dashboard.

#include <string_view>

#include "kestovan/runtime/llm/llm_driver.hpp"

namespace kestovan::kernel {

inline constexpr std::string_view kNoProviderConfigured =
    "No LLM provider configured. Set an API key (e.g. GROQ_API_KEY) and restart, configure a provider via the "
    "dashboard, or use Ollama for local models (no API key needed).";

class StubDriver : public runtime::llm::LlmDriver {
 public:
  // Fails with the missing-API-key error ("Missing API key: No LLM provider configured. ...").
  // Streaming is the interface's default, so a streamed turn fails the same way.
  boost::asio::awaitable<runtime::llm::LlmResult> complete(const runtime::llm::CompletionRequest& request) override;
};

}  // namespace kestovan::kernel
