#pragma once
// A test kernel whose turns follow a script: the stream events to emit (with pauses), the
// turn's result, and whether the turn holds until a "stop" cancels it. The chat commands'
// kernel operations answer from fields the tests set.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "api_fixture.hpp"

namespace kestovan::api::test {

namespace llm = runtime::llm;
using LoopResult = runtime::agent_loop::AgentLoopResult;

struct ScriptedEvent {
  std::chrono::milliseconds pause{0};
  llm::StreamEvent event;
};

struct TurnScript {
  std::vector<ScriptedEvent> events;
  std::expected<LoopResult, std::string> result = LoopResult{};
};

inline LoopResult loop_result(std::string response, std::uint64_t in, std::uint64_t out, std::uint32_t iterations = 1) {
  LoopResult r;
  r.response = std::move(response);
  r.total_usage.input_tokens = in;
  r.total_usage.output_tokens = out;
  r.iterations = iterations;
  return r;
}

class ChatKernel : public TestKernel {
 public:
  using TestKernel::TestKernel;

  std::optional<std::string> start_error;
  TurnScript script;
  // How many of the next turns, after their events, wait for stop_agent_run.
  std::atomic<int> turns_to_hold{0};
  std::vector<std::string> messages;  // every turn's input, in order

  SessionUsage usage;
  BudgetWindows budget;
  std::optional<std::vector<PeerLine>> peer_lines;
  std::vector<ExternalA2aAgent> a2a;
  std::optional<std::string> failing_op_error;  // reset, compact, model, usage, context fail with it

  boost::asio::awaitable<std::expected<StreamingTurn, std::string>> send_message_streaming(TurnRequest turn) override {
    co_return start_streaming(std::move(turn));
  }
  std::expected<StreamingTurn, std::string> start_streaming(TurnRequest turn) {
    record(turn.text);
    if (start_error) return std::unexpected(*start_error);
    auto [tx, rx] = llm::make_stream_channel(16);
    auto [rtx, rrx] = base::make_channel<std::expected<LoopResult, std::string>>(1);
    auto timer = std::make_shared<boost::asio::steady_timer>(turns_.get_executor());
    {
      std::lock_guard lock(mu_);
      running_ = timer;
    }
    bool hold = turns_to_hold.fetch_sub(1) > 0;
    boost::asio::co_spawn(turns_, play(script, hold, std::move(tx), std::move(rtx), timer, this),
                          boost::asio::detached);
    auto results = std::make_shared<ResultRx>(std::move(rrx));
    return StreamingTurn{std::move(rx), [results] { return await_result(results); }};
  }

  boost::asio::awaitable<std::expected<LoopResult, std::string>> send_message(TurnRequest turn) override {
    record(turn.text);
    co_return script.result;
  }

  bool stop_agent_run(const types::AgentId&) override {
    std::lock_guard lock(mu_);
    if (!running_) return false;
    // The timer is waited on by the turn's thread: its cancel runs there too.
    boost::asio::post(turns_, [timer = std::move(running_)] { timer->cancel(); });
    return true;
  }
  bool has_running_turn(const types::AgentId&) const override {
    std::lock_guard lock(mu_);
    return running_ != nullptr;
  }

  std::expected<void, std::string> reset_session(const types::AgentId&) override {
    if (failing_op_error) return std::unexpected(*failing_op_error);
    return {};
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> compact_agent_session(types::AgentId) override {
    if (failing_op_error) co_return std::unexpected(*failing_op_error);
    co_return std::string("Compacted 12 messages, kept 4.");
  }
  std::expected<ContextSummary, std::string> context_report(const types::AgentId&) override {
    if (failing_op_error) return std::unexpected(*failing_op_error);
    return ContextSummary{"Context: 10% used", "low"};
  }
  std::expected<void, std::string> set_agent_model(const types::AgentId& id, std::string model,
                                                   std::optional<std::string>) override {
    if (failing_op_error) return std::unexpected(*failing_op_error);
    auto r = registry().update_model_provider_config(id, model, "openai", std::nullopt, std::nullopt);
    if (!r) return std::unexpected(r.error().to_string());
    return {};
  }
  std::expected<SessionUsage, std::string> session_usage_cost(const types::AgentId&) override {
    if (failing_op_error) return std::unexpected(*failing_op_error);
    return usage;
  }
  BudgetWindows budget_status() const override { return budget; }
  std::optional<std::vector<PeerLine>> peers() const override { return peer_lines; }
  std::vector<ExternalA2aAgent> external_a2a_agents() const override { return a2a; }

  // Spawns register the manifest as the kernel would; a verified signature gives this text.
  std::expected<std::string, std::string> verified = std::unexpected(std::string("no signature expected"));
  std::optional<std::string> spawn_error;
  std::expected<types::AgentId, std::string> spawn_agent(types::AgentManifest manifest) override {
    if (spawn_error) return std::unexpected(*spawn_error);
    auto id = types::AgentId::generate();
    auto name = manifest.name;
    auto entry = types::AgentEntry::spawned(id, name, std::move(manifest), types::SessionId::generate(), std::nullopt,
                                            base::Timestamp::now());
    if (auto r = registry().register_agent(std::move(entry)); !r) return std::unexpected(r.error().to_string());
    return id;
  }
  std::expected<std::string, std::string> verify_signed_manifest(std::string_view) override { return verified; }

  std::vector<std::string> recorded() const {
    std::lock_guard lock(mu_);
    return messages;
  }

 private:
  void record(const std::string& m) {
    std::lock_guard lock(mu_);
    messages.push_back(m);
  }
  void finished(const std::shared_ptr<boost::asio::steady_timer>& timer) {
    std::lock_guard lock(mu_);
    if (running_ == timer) running_.reset();
  }

  static boost::asio::awaitable<void> play(TurnScript s, bool hold, llm::StreamSender tx,
                                           base::ChannelSender<std::expected<LoopResult, std::string>> rtx,
                                           std::shared_ptr<boost::asio::steady_timer> timer, ChatKernel* self) {
    for (auto& e : s.events) {
      if (e.pause.count() > 0) {
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, e.pause);
        boost::system::error_code ec;
        co_await pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      }
      auto ev = e.event;
      co_await tx.send(std::move(ev));
    }
    if (hold) {
      timer->expires_after(std::chrono::seconds(30));
      boost::system::error_code ec;
      co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    self->finished(timer);
    tx.reset();
    auto result = s.result;
    co_await rtx.send(std::move(result));
  }

  using ResultRx = base::ChannelReceiver<std::expected<LoopResult, std::string>>;
  static boost::asio::awaitable<std::expected<LoopResult, std::string>> await_result(std::shared_ptr<ResultRx> rx) {
    auto r = co_await rx->receive();
    if (!r) co_return std::unexpected(std::string("the turn ended without a result"));
    co_return std::move(*r);
  }

  mutable std::mutex mu_;
  std::shared_ptr<boost::asio::steady_timer> running_;
  boost::asio::thread_pool turns_{1};
};

}  // namespace kestovan::api::test
