#pragma once
// A kernel handle whose every operation answers as a kernel with nothing configured would.
// Test doubles derive from it and override what their tests watch, so adding an operation to
// the handle touches this file only.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "kestovan/runtime/kernel_handle.hpp"
#include "kestovan/runtime/tools/agent_pid_registry.hpp"

namespace kestovan::test {

class StubKernelHandle : public runtime::KernelHandle {
 public:
  std::expected<runtime::llm::LlmDriverPtr, std::string> get_llm_driver(
      const runtime::drivers::DriverConfig&) override {
    return std::unexpected(std::string("no driver factory in this test"));
  }
  std::optional<std::string> lookup_provider_url(std::string_view) override { return std::nullopt; }
  bool requires_approval(std::string_view) override { return false; }
  boost::asio::awaitable<std::expected<bool, std::string>> request_approval(std::string, std::string, std::string,
                                                                            nlohmann::json) override {
    co_return std::expected<bool, std::string>(false);
  }
  boost::asio::awaitable<std::expected<void, std::string>> notify_graph_memory_write(
      std::string, std::string, std::optional<runtime::agent_loop::GraphMemoryWriteProvenance>) override {
    co_return std::expected<void, std::string>();
  }
  std::expected<std::optional<nlohmann::json>, std::string> memory_recall(std::string_view) override {
    return std::optional<nlohmann::json>();
  }
  std::expected<void, std::string> memory_store(std::string_view, nlohmann::json) override { return {}; }
  void append_product_telemetry_jsonl(std::string_view, nlohmann::json) override {}

  void touch_agent(std::string_view) override {}
  std::optional<types::LlmConfig> live_llm_config() override { return std::nullopt; }
  void record_orchestration_trace(types::OrchestrationTraceEvent) override {}

  boost::asio::awaitable<std::expected<std::optional<types::ApprovalScope>, std::string>> request_tool_grant_approval(
      std::string, std::string, std::string, std::string, nlohmann::json) override {
    co_return std::optional<types::ApprovalScope>();
  }
  bool approval_list_written_explicitly() override { return false; }

  std::shared_ptr<runtime::tools::AgentPidRegistry> agent_pid_registry() override { return pid_registry_; }
  void record_shell_guard_event(std::optional<std::string_view>, std::string_view, std::string_view,
                                std::string_view) override {}

 private:
  std::shared_ptr<runtime::tools::AgentPidRegistry> pid_registry_ =
      std::make_shared<runtime::tools::AgentPidRegistry>();
};

}  // namespace kestovan::test
