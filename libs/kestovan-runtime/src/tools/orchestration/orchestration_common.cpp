#include "orchestration_common.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kestovan/runtime/agent_loop/agent_loop.hpp"
#include "kestovan/runtime/kernel_handle.hpp"

namespace kestovan::runtime::tools::orchestration_detail {

using nlohmann::json;

std::optional<std::string> input_text(const json& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> input_count(const json& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::vector<std::string> input_strings(const json& input, const char* key) {
  std::vector<std::string> out;
  if (!input.is_object()) return out;
  auto it = input.find(key);
  if (it == input.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

boost::asio::awaitable<void> record_delegation_episode(const OrchestrationCall& call, std::string tool,
                                                       std::string delegate, std::optional<nlohmann::json> trace,
                                                       std::optional<std::string> project_id) {
  if (!call.graph_memory || !call.caller_agent_id) co_return;
  auto writer = call.graph_memory->open_with_notify(*call.caller_agent_id, {});
  if (!writer || !*writer) co_return;
  agent_loop::TurnEpisodeRecord record;
  record.tools = {std::move(tool)};
  record.delegation_target = std::move(delegate);
  record.trace = std::move(trace);
  record.project_id = std::move(project_id);
  (void)co_await (*writer)->record_turn(std::move(record));
}

std::optional<types::AgentId> caller_id(const OrchestrationCall& call) {
  if (!call.caller_agent_id) return std::nullopt;
  auto id = types::AgentId::from_str(*call.caller_agent_id);
  if (!id) return std::nullopt;
  return *id;
}

std::optional<std::string> depth_refusal(const OrchestrationCall& call) {
  const std::uint32_t limit = std::max<std::uint32_t>(call.max_depth, 1);
  if (call.scope.depth < limit) return std::nullopt;
  return fmt::format("Inter-agent call depth exceeded (max {}). A->B->C chain is too deep. Use the task queue instead.",
                     limit);
}

bool waits_on_chain(const OrchestrationCall& call, const types::AgentId& target) {
  auto me = caller_id(call);
  return (me && *me == target) || call.scope.is_waiting(target);
}

std::string chain_refusal_text(std::string_view target) {
  return fmt::format(
      "Agent {} is the calling agent or is waiting further up this chain of calls; its turn could not start while "
      "the chain waits. Do that part of the work in this turn instead.",
      target);
}

boost::asio::awaitable<SendOutcome> call_agent(const OrchestrationCall& call, std::string target, std::string message,
                                               std::optional<types::OrchestrationContext> ctx) {
  auto outcome = co_await call.kernel->send_to_agent_with_context(std::move(target), std::move(message), std::move(ctx),
                                                                  call.scope.deeper(caller_id(call)));
  co_return outcome;
}

boost::asio::awaitable<std::optional<SendOutcome>> call_agent_within(const OrchestrationCall& call, std::string target,
                                                                     std::string message,
                                                                     std::optional<types::OrchestrationContext> ctx,
                                                                     std::chrono::seconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Far beyond any tool limit, and safe from overflow.
  timer.expires_after(std::min(limit, std::chrono::seconds(100'000'000)));
  auto raced = co_await (call_agent(call, std::move(target), std::move(message), std::move(ctx)) ||
                         timer.async_wait(boost::asio::use_awaitable));
  if (raced.index() == 0) co_return std::get<0>(std::move(raced));
  co_return std::nullopt;
}

std::string pretty(const json& value) { return value.dump(2); }

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos);
  return out;
}

types::OrchestrationPattern ad_hoc() {
  return types::OrchestrationPattern(types::OrchestrationPatternAlternatives::AdHoc{});
}

}  // namespace kestovan::runtime::tools::orchestration_detail
