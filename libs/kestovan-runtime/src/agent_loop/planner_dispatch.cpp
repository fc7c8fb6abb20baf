#include "kestovan/runtime/agent_loop/planner_dispatch.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <variant>

namespace kestovan::runtime::agent_loop {

namespace {

std::mutex g_scale_mu;
std::optional<double> g_timeout_scale;

std::chrono::milliseconds scaled_step_limit(std::chrono::milliseconds limit) {
  double scale = 1.0;
  {
    std::lock_guard lock(g_scale_mu);
    if (g_timeout_scale) scale = std::max(0.0, *g_timeout_scale);
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(limit.count()) * scale));
}

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace

void set_plan_step_timeout_scale(std::optional<double> scale) {
  std::lock_guard lock(g_scale_mu);
  g_timeout_scale = scale;
}

boost::asio::awaitable<std::expected<nlohmann::json, PlanStepError>> PlannerLoopDispatch::dispatch(
    std::string step_id, std::string tool, nlohmann::json args) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto limit = scaled_step_limit(runner_.tool_execution_timeout(tool));
  // Whichever finishes first wins; the other is cancelled (a late tool call is dropped).
  auto raced = co_await (runner_.execute(std::move(step_id), std::move(tool), std::move(args)) || sleep_for(limit));
  if (raced.index() == 1) co_return std::unexpected(PlanStepError{PlanStepError::Kind::Timeout, {}});
  auto& result = std::get<0>(raced);
  if (result.is_error) co_return std::unexpected(PlanStepError{PlanStepError::Kind::Deterministic, result.content});
  co_return nlohmann::json{{"output", result.content}};
}

boost::asio::awaitable<std::expected<base::Uuid, std::string>> PlannerEpisodeRecorder::record_step_completed(
    std::string step_id, std::string tool, nlohmann::json args, nlohmann::json output) {
  const std::uint32_t seq = step_counter_.fetch_add(1, std::memory_order_relaxed);
  nlohmann::json trace = nlohmann::json::object();
  trace["args"] = std::move(args);
  trace["kind"] = "planner_step_completed";
  trace["output"] = std::move(output);
  trace["plan_id"] = plan_id_.to_string();
  trace["step_id"] = std::move(step_id);
  trace["step_seq"] = seq;
  trace["tool"] = tool;
  std::vector<std::string> tools = {std::move(tool), "plan:" + plan_id_.to_string()};
  std::optional<std::string> no_delegation;
  std::optional<nlohmann::json> trace_event = std::move(trace);
  co_return co_await writer_.write_episode(std::move(tools), std::move(no_delegation), std::move(trace_event));
}

}  // namespace kestovan::runtime::agent_loop
