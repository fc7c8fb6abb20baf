#pragma once
// The kernel's side of runtime::KernelHandle. It holds the kernel weakly, so a turn or a tool
// that keeps its handle never keeps the kernel alive; once the kernel is gone every
// operation answers "Kernel is no longer running" (or nothing, where the operation reports
// no failure).

#include <memory>

#include "kestovan/kernel/kernel.hpp"
#include "kestovan/runtime/kernel_handle.hpp"

namespace kestovan::kernel {

inline constexpr std::string_view kKernelGone = "Kernel is no longer running";

class KernelHandleImpl final : public runtime::KernelHandle {
 public:
  explicit KernelHandleImpl(std::weak_ptr<DuskwellKernel> kernel) : kernel_(std::move(kernel)) {}

  std::expected<runtime::llm::LlmDriverPtr, std::string> get_llm_driver(
      const runtime::drivers::DriverConfig& config) override;
  std::optional<std::string> lookup_provider_url(std::string_view provider) override;
  bool requires_approval(std::string_view tool_name) override;
  boost::asio::awaitable<std::expected<bool, std::string>> request_approval(std::string agent_id, std::string tool_name,
                                                                            std::string summary,
                                                                            nlohmann::json request) override;
  boost::asio::awaitable<std::expected<void, std::string>> notify_graph_memory_write(
      std::string agent_id, std::string kind,
      std::optional<runtime::agent_loop::GraphMemoryWriteProvenance> provenance) override;
  std::expected<std::optional<nlohmann::json>, std::string> memory_recall(std::string_view key) override;
  std::expected<void, std::string> memory_store(std::string_view key, nlohmann::json value) override;
  void append_product_telemetry_jsonl(std::string_view file_name, nlohmann::json object) override;

  std::shared_ptr<runtime::tools::AgentPidRegistry> agent_pid_registry() override;
  void record_shell_guard_event(std::optional<std::string_view> agent_id, std::string_view kind,
                                std::string_view detail, std::string_view outcome) override;

  void touch_agent(std::string_view agent_id) override;
  std::optional<types::LlmConfig> live_llm_config() override;

  boost::asio::awaitable<std::expected<std::optional<types::ApprovalScope>, std::string>> request_tool_grant_approval(
      std::string agent_id, std::string tool_name, std::string tool_use_id, std::string summary,
      nlohmann::json request) override;
  bool approval_list_written_explicitly() override;

 private:
  std::shared_ptr<DuskwellKernel> kernel() const { return kernel_.lock(); }

  std::weak_ptr<DuskwellKernel> kernel_;
};

// An agent id text is taken as it stands (whether or not such an agent exists); any other
// text is an exact agent name. Fails with AgentNotFound carrying the text.
KernelResult<types::AgentId> resolve_agent_reference(const DuskwellKernel& kernel, std::string_view text);

// The one key-value namespace every agent shares: no real agent has this id.
types::AgentId shared_memory_agent_id();

}  // namespace kestovan::kernel
