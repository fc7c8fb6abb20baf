#pragma once
// A scripted MCP server connection: answers each tool by name from its script, records every
// call, and can hold a call until the test releases it. Header-only: only libraries that know
// the runtime's `McpConnection` include it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "kestovan/runtime/tools/tool_neighbours.hpp"

namespace kestovan::test {

class ScriptedMcpConnection : public runtime::tools::McpConnection {
 public:
  struct Call {
    std::string tool;
    nlohmann::json arguments;
  };

  explicit ScriptedMcpConnection(std::string name) : name_(std::move(name)) {}

  // The answer of a tool; unscripted tools answer "ok from {server}".
  void script(std::string tool, runtime::tools::ToolOutcome answer) {
    std::lock_guard lock(mu_);
    answers_[std::move(tool)] = std::move(answer);
  }
  // Calls from now on wait until `release`.
  void hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    // A buffered signal: a call that has not started waiting yet finds it at once.
    for (auto& gate : held_) gate->try_send(boost::system::error_code{});
    held_.clear();
  }
  // Blocks the test thread until `n` calls have arrived.
  bool wait_for_calls(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  std::string server_name() const override { return name_; }
  std::vector<types::ToolDefinition> tools() const override { return {}; }
  boost::asio::awaitable<runtime::tools::ToolOutcome> call_tool(std::string tool_name,
                                                                nlohmann::json arguments) override {
    std::shared_ptr<Gate> gate;
    runtime::tools::ToolOutcome answer = "ok from " + name_;
    auto executor = co_await boost::asio::this_coro::executor;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({tool_name, arguments});
      if (auto it = answers_.find(tool_name); it != answers_.end()) answer = it->second;
      if (holding_) {
        held_.push_back(gate = std::make_shared<Gate>(executor, 1));
      }
    }
    arrived_.notify_all();
    if (gate) co_await gate->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return answer;
  }
  boost::asio::awaitable<std::optional<std::string>> maybe_refresh_connection() override { co_return std::nullopt; }
  void touch() override {}
  boost::asio::awaitable<std::expected<std::vector<runtime::tools::McpResourceItem>, std::string>> read_resource(
      std::string) override {
    co_return std::unexpected(std::string("no resources"));
  }

 private:
  using Gate = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::string name_;
  mutable std::mutex mu_;
  std::condition_variable arrived_;
  std::map<std::string, runtime::tools::ToolOutcome> answers_;
  std::vector<Call> calls_;
  bool holding_ = false;
  std::vector<std::shared_ptr<Gate>> held_;
};

}  // namespace kestovan::test
