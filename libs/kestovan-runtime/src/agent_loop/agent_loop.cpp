#include "kestovan/runtime/agent_loop/agent_loop.hpp"

#include "agent_loop/loop_core.hpp"

namespace kestovan::runtime::agent_loop {

namespace {

boost::asio::awaitable<ModelCallResult> non_streaming_call(llm::LlmDriver& driver,
                                                           const llm::CompletionRequest& request,
                                                           std::span<const types::FallbackModel> fallbacks,
                                                           const AdhocDriverContext& context,
                                                           std::optional<std::string> provider) {
  // No provider cooldown: the loop never checks one.
  return call_with_retry(driver, request, fallbacks, context, std::move(provider), nullptr);
}

const core::LoopVariant& non_streaming_variant() {
  static const core::LoopVariant variant{core::LoopTexts{}, &non_streaming_call, {}};
  return variant;
}

}  // namespace

boost::asio::awaitable<AgentLoopReturn> run_agent_loop(AgentLoopInputs inputs) {
  AgentLoopInputs owned = std::move(inputs);
  auto result = co_await core::run_loop_core(owned, non_streaming_variant());
  co_return result;
}

}  // namespace kestovan::runtime::agent_loop
