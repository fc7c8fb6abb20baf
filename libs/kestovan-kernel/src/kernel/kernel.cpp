#include "kestovan/kernel/kernel.hpp"

#include "kernel_internal.hpp"
#include "kernel_log.hpp"
#include "kestovan/kernel/approval.hpp"
#include "kestovan/kernel/auth.hpp"
#include "kestovan/kernel/auto_reply.hpp"
#include "kestovan/kernel/conversation_telemetry_runtime.hpp"
#include "kestovan/kernel/event_bus.hpp"
#include "kestovan/kernel/extension_health.hpp"
#include "kestovan/kernel/metering.hpp"
#include "kestovan/kernel/orchestration_trace.hpp"
#include "kestovan/kernel/pairing.hpp"
#include "kestovan/kernel/skill_registry.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/context/hooks.hpp"
#include "kestovan/runtime/drivers/driver_factory.hpp"
#include "kestovan/runtime/llm/embedding.hpp"
#include "kestovan/runtime/llm/model_catalog.hpp"
#include "kestovan/runtime/tools/agent_pid_registry.hpp"
#include "kestovan/runtime/tools/process_manager.hpp"
#include "tool_list_cache.hpp"

namespace kestovan::kernel {

void log_unavailable(std::string_view step) { kernel_log()->info("{}: not available in this build", step); }

DuskwellKernel::DuskwellKernel(types::KernelConfig config)
    : config_(std::move(config)),
      local_voice_live_(config_.local_voice),
      registry_(AgentRegistry::with_agent_home(config_.home_dir)),
      adaptive_eco_settings_(config_.adaptive_eco),
      live_runtime_limits_(std::make_shared<const types::RuntimeLimitsConfig>(config_.runtime_limits)) {
  extension_health_ = std::make_shared<HealthMonitor>(config_.extensions);
  tool_lists_ = std::make_unique<ToolListCache>();
}

DuskwellKernel::~DuskwellKernel() = default;

void DuskwellKernel::set_self_handle(std::weak_ptr<DuskwellKernel> handle) {
  std::lock_guard lock(self_mutex_);
  if (self_set_) return;  // set once: the first handle stays
  self_handle_ = std::move(handle);
  self_set_ = true;
}

std::shared_ptr<DuskwellKernel> DuskwellKernel::self() const {
  std::lock_guard lock(self_mutex_);
  return self_handle_.lock();
}

std::vector<types::McpServerConfigEntry> DuskwellKernel::effective_mcp_servers() const {
  std::shared_lock lock(mcp_servers_mutex_);
  return effective_mcp_servers_;
}

std::vector<types::ToolDefinition> DuskwellKernel::mcp_tools() const {
  std::lock_guard lock(mcp_tools_mutex_);
  return mcp_tools_;
}

std::optional<types::DefaultModelConfig> DuskwellKernel::default_model_override() const {
  std::shared_lock lock(default_model_mutex_);
  return default_model_override_;
}

std::shared_ptr<const types::RuntimeLimitsConfig> DuskwellKernel::live_runtime_limits() const {
  std::shared_lock lock(limits_mutex_);
  return live_runtime_limits_;
}

types::AdaptiveEcoConfig DuskwellKernel::adaptive_eco_config() const {
  std::shared_lock lock(eco_mutex_);
  return adaptive_eco_settings_;
}

bool DuskwellKernel::skill_registry_frozen() const {
  std::shared_lock lock(skills_mutex_);
  return skill_registry_->frozen();
}

std::vector<types::AgentBinding> DuskwellKernel::bindings() const {
  std::lock_guard lock(bindings_mutex_);
  return bindings_;
}

types::BroadcastConfig DuskwellKernel::broadcast() const {
  std::lock_guard lock(broadcast_mutex_);
  return broadcast_;
}

std::optional<std::string> DuskwellKernel::resolve_credential(std::string_view name) const {
  std::lock_guard lock(credentials_mutex_);
  return credential_resolver_.resolve(name);
}

types::LocalVoiceConfig DuskwellKernel::local_voice_effective() const {
  std::shared_lock lock(local_voice_mutex_);
  return local_voice_live_;
}

std::size_t DuskwellKernel::running_background_tasks() const { return tasks_.running(); }

std::optional<boost::asio::any_io_executor> DuskwellKernel::executor() const {
  std::lock_guard lock(executor_mutex_);
  return executor_;
}

void DuskwellKernel::TaskTracker::started() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void DuskwellKernel::TaskTracker::finished() {
  std::lock_guard lock(mutex_);
  if (running_ > 0 && --running_ == 0) idle_.notify_all();
}

std::size_t DuskwellKernel::TaskTracker::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool DuskwellKernel::TaskTracker::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

}  // namespace kestovan::kernel
