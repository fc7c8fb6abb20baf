// Model calls of the agent loops with retries and fallbacks: an optional provider cooldown
// check, back-off retries for rate limits and overloads, two free OpenRouter models when those
// outlast the retries, and the agent's configured fallback models when the model does not
// exist. Every failure comes out as one LLM-driver error with a readable reason.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kestovan/runtime/drivers/driver_config.hpp"
#include "kestovan/runtime/llm/auth_cooldown.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"
#include "kestovan/types/agent_model.hpp"
#include "kestovan/types/config/service_sections.hpp"
#include "kestovan/types/error.hpp"

namespace kestovan::runtime {
class KernelHandle;
}

namespace kestovan::runtime::agent_loop {

// Which fallback answered instead of the primary model.
struct LlmFallbackUsed {
  std::string note;
  std::string provider;
  std::string model;
  friend bool operator==(const LlmFallbackUsed&, const LlmFallbackUsed&) = default;
};

// What a driver for another provider is resolved with. Every member may be absent.
struct AdhocDriverContext {
  const types::LlmConfig* llm_config = nullptr;
  KernelHandle* kernel = nullptr;
  // The primary driver's own endpoint when the manifest sets one; with the provider id it
  // tells whether the conversation is kept on this machine (see `primary_provider_is_local`).
  std::optional<std::string> primary_base_url;
};

struct ModelCallOutcome {
  llm::CompletionResponse response;
  std::optional<LlmFallbackUsed> fallback;  // absent when the primary driver answered
};

using ModelCallResult = std::expected<ModelCallOutcome, types::DuskwellError>;
// A free model's response with the id of the model that answered.
using FreeFallbackResult = std::expected<std::pair<llm::CompletionResponse, std::string>, types::DuskwellError>;

inline constexpr std::uint32_t kModelCallRetries = 3;
inline constexpr std::uint64_t kModelCallBackoffBaseMs = 1000;
inline constexpr std::string_view kFreeModelProvider = "openrouter";
inline constexpr std::string_view kFreeModels[] = {"stepfun/step-3.5-flash:free",
                                                   "meta-llama/llama-3.1-8b-instruct:free"};

// The non-streaming call. All references, the request's included, are borrowed for the length
// of the call: the request is never copied per attempt.
boost::asio::awaitable<ModelCallResult> call_with_retry(llm::LlmDriver& driver, const llm::CompletionRequest& request,
                                                        std::span<const types::FallbackModel> fallbacks,
                                                        const AdhocDriverContext& context,
                                                        std::optional<std::string> provider,
                                                        llm::ProviderCooldown* cooldown);

// The streaming twin: every call streams into `tx`; events a failed attempt already sent stay
// in the channel, followed by those of the next attempt.
boost::asio::awaitable<ModelCallResult> stream_with_retry(llm::LlmDriver& driver, const llm::CompletionRequest& request,
                                                          llm::StreamSender tx,
                                                          std::span<const types::FallbackModel> fallbacks,
                                                          const AdhocDriverContext& context,
                                                          std::optional<std::string> provider,
                                                          llm::ProviderCooldown* cooldown);

boost::asio::awaitable<FreeFallbackResult> try_openrouter_free_fallbacks(const llm::CompletionRequest& request,
                                                                         const AdhocDriverContext& context);
boost::asio::awaitable<FreeFallbackResult> try_openrouter_free_fallbacks_stream(const llm::CompletionRequest& request,
                                                                                llm::StreamSender tx,
                                                                                const AdhocDriverContext& context);

// Through the kernel's driver factory when there is a kernel, else built directly with an HTTP
// client from the context's (or the default) LLM settings.
std::expected<llm::LlmDriverPtr, llm::LlmError> resolve_adhoc_driver(const AdhocDriverContext& context,
                                                                     drivers::DriverConfig config);

// "openrouter/meta-llama/x" with "openrouter" gives "meta-llama/x"; "ollama:llama3" with
// "ollama" gives "llama3"; one prefix at most, the slash form first.
std::string strip_provider_prefix(std::string_view model, std::string_view provider);

// The primary provider keeps the conversation on this machine: its catalog entry needs no key,
// or its endpoint (the context's, the kernel's override, else the catalog's) is a loopback,
// private or link-local address. The free cloud models are never tried for such a provider.
bool primary_provider_is_local(std::optional<std::string_view> provider, const AdhocDriverContext& context);

// Back-off waits keep their schedule; tests shorten how long each one really sleeps. The scale
// applies to every wait (nullopt resets to 1); the observer sees each scheduled wait in ms.
void set_model_call_wait_scale(std::optional<double> scale);
void set_model_call_wait_observer(std::function<void(std::uint64_t scheduled_ms)> observer);

}  // namespace kestovan::runtime::agent_loop
