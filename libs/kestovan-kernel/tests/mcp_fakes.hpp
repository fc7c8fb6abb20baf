#pragma once
// An in-process MCP client for kernel tests: connections that only know their name and
// tools, and a connector whose servers are scripted by name. Servers named "down*" refuse;
// any other unscripted server offers as many tools ("mcp_{name}_t{i}") as its timeout says.

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kestovan/kernel/mcp_startup.hpp"
#include "kestovan/runtime/tools/tool_neighbours.hpp"

namespace kestovan::kernel::testing {

class FakeMcpConnection : public runtime::tools::McpConnection {
 public:
  FakeMcpConnection(std::string name, std::vector<std::string> tools, std::shared_ptr<std::atomic<int>> alive)
      : name_(std::move(name)), tools_(std::move(tools)), alive_(std::move(alive)) {
    if (alive_) ++*alive_;
  }
  ~FakeMcpConnection() override {
    if (alive_) --*alive_;
  }
  std::string server_name() const override { return name_; }
  std::vector<types::ToolDefinition> tools() const override {
    std::vector<types::ToolDefinition> out;
    for (const auto& n : tools_) {
      types::ToolDefinition t;
      t.name = n;
      out.push_back(t);
    }
    return out;
  }
  boost::asio::awaitable<runtime::tools::ToolOutcome> call_tool(std::string, nlohmann::json) override {
    co_return runtime::tools::ToolOutcome(std::string("ok"));
  }
  boost::asio::awaitable<std::optional<std::string>> maybe_refresh_connection() override { co_return std::nullopt; }
  void touch() override {}
  boost::asio::awaitable<std::expected<std::vector<runtime::tools::McpResourceItem>, std::string>> read_resource(
      std::string) override {
    co_return std::vector<runtime::tools::McpResourceItem>{};
  }

 private:
  std::string name_;
  std::vector<std::string> tools_;
  std::shared_ptr<std::atomic<int>> alive_;
};

struct FakeMcpAttempt {
  types::McpServerConfigEntry entry;
  std::vector<std::string> credentials;
};

class FakeMcpConnector : public McpConnector {
 public:
  // The tool names a server offers from now on, or its refusal.
  void script(const std::string& name, std::vector<std::string> tools) {
    std::lock_guard lock(mutex_);
    scripted_[name] = std::move(tools);
  }
  void refuse(const std::string& name, std::string error) {
    std::lock_guard lock(mutex_);
    scripted_[name] = std::unexpected(std::move(error));
  }
  std::vector<FakeMcpAttempt> attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  std::vector<std::string> attempted_names() const {
    std::vector<std::string> out;
    for (const auto& a : attempts()) out.push_back(a.entry.name);
    return out;
  }
  // Connections made by this connector and not yet released.
  int alive() const { return *alive_; }
  // How long each connect takes from now on.
  void set_delay(std::chrono::milliseconds d) { delay_ = d; }

  boost::asio::awaitable<std::expected<std::shared_ptr<runtime::tools::McpConnection>, std::string>> connect(
      types::McpServerConfigEntry entry, std::vector<std::string> credentials) override {
    std::expected<std::vector<std::string>, std::string> plan;
    {
      std::lock_guard lock(mutex_);
      attempts_.push_back({entry, credentials});
      if (auto it = scripted_.find(entry.name); it != scripted_.end()) {
        plan = it->second;
      } else if (entry.name.starts_with("down")) {
        plan = std::unexpected(std::string("connection refused"));
      } else {
        std::vector<std::string> tools;
        for (std::uint64_t i = 0; i < entry.timeout_secs; ++i)
          tools.push_back("mcp_" + entry.name + "_t" + std::to_string(i));
        plan = tools;
      }
    }
    if (delay_.load().count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay_.load());
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (!plan) co_return std::unexpected(plan.error());
    co_return std::make_shared<FakeMcpConnection>(entry.name, *plan, alive_);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::expected<std::vector<std::string>, std::string>> scripted_;
  std::vector<FakeMcpAttempt> attempts_;
  std::shared_ptr<std::atomic<int>> alive_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
};

inline types::McpServerConfigEntry mcp_server(std::string name, std::uint64_t tools = 1,
                                              std::vector<std::string> env = {}) {
  types::McpServerConfigEntry e;
  e.name = std::move(name);
  e.timeout_secs = tools;
  e.env = std::move(env);
  return e;
}

}  // namespace kestovan::kernel::testing
