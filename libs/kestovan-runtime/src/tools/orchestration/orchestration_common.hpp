#pragma once
// What the orchestration tools share: reading their input, the guards on a chain of agent
// calls, the call itself one level deeper, waiting for several calls together, and pretty
// JSON answers.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kestovan/runtime/tools/orchestration/orchestration_tools.hpp"

namespace kestovan::runtime::tools::orchestration_detail {

using SendOutcome = std::expected<std::string, std::string>;

std::optional<std::string> input_text(const nlohmann::json& input, const char* key);
// A non-negative JSON integer; anything else is absent.
std::optional<std::uint64_t> input_count(const nlohmann::json& input, const char* key);
std::vector<std::string> input_strings(const nlohmann::json& input, const char* key);

std::optional<types::AgentId> caller_id(const OrchestrationCall& call);

// The turn's limit is reached: no further agent is called from here.
std::optional<std::string> depth_refusal(const OrchestrationCall& call);
// The target is the caller or an agent whose turn waits up this chain: its turn could never
// start while the chain waits, so the call is refused at once.
bool waits_on_chain(const OrchestrationCall& call, const types::AgentId& target);
std::string chain_refusal_text(std::string_view target);

// Runs the target's turn one level deeper in the chain.
boost::asio::awaitable<SendOutcome> call_agent(const OrchestrationCall& call, std::string target, std::string message,
                                               std::optional<types::OrchestrationContext> ctx);
// The same under a time limit; nothing when the limit passed first (the call is dropped).
boost::asio::awaitable<std::optional<SendOutcome>> call_agent_within(const OrchestrationCall& call, std::string target,
                                                                     std::string message,
                                                                     std::optional<types::OrchestrationContext> ctx,
                                                                     std::chrono::seconds limit);

types::OrchestrationPattern ad_hoc();

// Leaves an episode of the delegation in the caller's graph memory: the tool, the delegate, the
// trace when there is one and the project id. Skipped without a word when the call has no
// caller or no opener, or the writer cannot be opened; the tool's result never depends on it.
boost::asio::awaitable<void> record_delegation_episode(const OrchestrationCall& call, std::string tool,
                                                       std::string delegate,
                                                       std::optional<nlohmann::json> trace = std::nullopt,
                                                       std::optional<std::string> project_id = std::nullopt);

// Every occurrence of `from` replaced, left to right, in one pass.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Two-space indented JSON.
std::string pretty(const nlohmann::json& value);

// Awaits every call together; the outcomes come back in the order of the calls.
template <class T>
boost::asio::awaitable<std::vector<T>> await_all(std::vector<boost::asio::awaitable<T>> calls) {
  namespace asio = boost::asio;
  if (calls.empty()) co_return std::vector<T>{};
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<T>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(calls.size());
  for (auto& c : calls) ops.push_back(asio::co_spawn(ex, std::move(c), asio::deferred));
  auto [order, errors, values] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                     .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
  co_return std::move(values);
}

}  // namespace kestovan::runtime::tools::orchestration_detail
