// The services of the kernel that the agent loops and tools call back into. The runtime
// declares it; the kernel implements it, so the runtime never depends on the kernel.
// Operations that can fail return their failure as a text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/runtime/agent_loop/neighbours/graph_memory.hpp"
#include "kestovan/runtime/drivers/driver_config.hpp"
#include "kestovan/runtime/llm/llm_driver.hpp"
#include "kestovan/types/approval.hpp"
#include "kestovan/types/config/service_sections.hpp"
#include "kestovan/types/orchestration_trace.hpp"

namespace kestovan::runtime {

namespace tools {
class AgentPidRegistry;
}

class KernelHandle {
 public:
  virtual ~KernelHandle() = default;

  // ---- agent loop support ----------------------------------------------------------------
  // A ready driver from the kernel's driver factory for the configuration, or why not.
  virtual std::expected<llm::LlmDriverPtr, std::string> get_llm_driver(const drivers::DriverConfig& config) = 0;
  // The provider's base URL, honouring the configured URL overrides.
  virtual std::optional<std::string> lookup_provider_url(std::string_view provider) = 0;
  // Whether a call of the tool needs a human approval under the approval policy.
  virtual bool requires_approval(std::string_view tool_name) = 0;
  // Asks a human: approved (true), refused (false) or why the request failed.
  virtual boost::asio::awaitable<std::expected<bool, std::string>> request_approval(std::string agent_id,
                                                                                    std::string tool_name,
                                                                                    std::string summary,
                                                                                    nlohmann::json request) = 0;
  // Hands one graph-memory write notice to the dashboard timeline and event stream.
  virtual boost::asio::awaitable<std::expected<void, std::string>> notify_graph_memory_write(
      std::string agent_id, std::string kind, std::optional<agent_loop::GraphMemoryWriteProvenance> provenance) = 0;
  // The value stored under the key of the agent's key-value memory; nothing when absent.
  virtual std::expected<std::optional<nlohmann::json>, std::string> memory_recall(std::string_view key) = 0;
  // Stores the value under the key of the agent's key-value memory.
  virtual std::expected<void, std::string> memory_store(std::string_view key, nlohmann::json value) = 0;
  // Appends the object with a "day" member as one line of the product-telemetry file; refuses
  // unsafe file names silently and reports no write failure.
  virtual void append_product_telemetry_jsonl(std::string_view file_name, nlohmann::json object) = 0;
  // ---- end of agent loop support ---------------------------------------------------------

  // ---- command execution and process tools -----------------------------------------------
  // The kernel's one registry of the processes agents started.
  virtual std::shared_ptr<tools::AgentPidRegistry> agent_pid_registry() = 0;
  // Records a shell guard's refusal or warning in the audit trail (kind "path_enforce",
  // "path_warn" or "pid_enforce"; outcome "denied" or "warn_only").
  virtual void record_shell_guard_event(std::optional<std::string_view> agent_id, std::string_view kind,
                                        std::string_view detail, std::string_view outcome) = 0;
  // ---- end of command execution and process tools ----------------------------------------

  // ---- agent loop ---------------------------------------------------------------------------
  // Marks the agent as alive just before a model call (the heartbeat watchdog reads it).
  virtual void touch_agent(std::string_view agent_id) = 0;
  // The kernel's current LLM client settings, handed to every model call of a turn.
  virtual std::optional<types::LlmConfig> live_llm_config() = 0;
  // Records one event of an orchestration trace (the planner path's fall-backs among them).
  virtual void record_orchestration_trace(types::OrchestrationTraceEvent event) = 0;
  // ---- end of agent loop ------------------------------------------------------------------

  // ---- tool dispatcher ----------------------------------------------------------------------
  // Asks the operator to let a tool outside the agent's capability list run ("Allow once"):
  // the scope granted, nothing when denied or timed out, or why the request failed. The
  // request carries the whole tool input, so the approver sees what is approved.
  virtual boost::asio::awaitable<std::expected<std::optional<types::ApprovalScope>, std::string>>
  request_tool_grant_approval(std::string agent_id, std::string tool_name, std::string tool_use_id, std::string summary,
                              nlohmann::json request) = 0;
  // Whether the operator wrote `require_approval` in config.toml: a written list always holds,
  // also over an exec policy that otherwise spares shell_exec its approval.
  virtual bool approval_list_written_explicitly() = 0;
  // ---- end of tool dispatcher ---------------------------------------------------------------
};

}  // namespace kestovan::runtime
