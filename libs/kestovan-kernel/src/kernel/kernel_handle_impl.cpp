#include "kernel_handle_impl.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "kernel_log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/kernel/approval.hpp"
#include "kestovan/kernel/config.hpp"
#include "kestovan/kernel/event_bus.hpp"
#include "kestovan/kernel/orchestration_trace.hpp"
#include "kestovan/kernel/product_telemetry_jsonl.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/drivers/driver_factory.hpp"
#include "kestovan/runtime/llm/model_catalog.hpp"
#include "kestovan/runtime/tools/agent_pid_registry.hpp"

namespace kestovan::kernel {

namespace {

constexpr std::size_t kApprovalSummaryChars = 512;
constexpr std::uint64_t kToolGrantMinTimeoutSecs = 300;

std::string gone() { return std::string(kKernelGone); }

types::ApprovalRequest tool_approval_request(const types::ApprovalPolicy& policy, std::string agent_id,
                                             std::string tool_name, std::string_view summary) {
  types::ApprovalRequest req;
  req.description = fmt::format("Agent {} requests to execute {}", agent_id, tool_name);
  req.action_summary = std::string(base::utf8::take_chars(summary, kApprovalSummaryChars));
  req.risk_level = ApprovalManager::classify_risk(tool_name);
  req.timeout_secs = policy.timeout_secs;
  req.kind = types::ApprovalKind::ToolGate;
  req.agent_id = std::move(agent_id);
  req.tool_name = std::move(tool_name);
  return req;
}

// Agents a hand runs are trusted with their tools: an active hand instance must be bound to
// the agent itself (a "hand:" tag alone is something any manifest can claim).
bool hand_agent(DuskwellKernel& k, std::string_view agent_id) {
  auto id = types::AgentId::from_str(agent_id);
  return id && k.registry().get(*id) && k.services().hands->agent_has_active_instance(*id);
}

}  // namespace

types::AgentId shared_memory_agent_id() {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = 1;
  return types::AgentId(base::Uuid(bytes));
}

std::shared_ptr<runtime::KernelHandle> DuskwellKernel::kernel_handle() const {
  std::lock_guard lock(self_mutex_);
  if (self_handle_.expired()) return nullptr;
  return std::make_shared<KernelHandleImpl>(self_handle_);
}

std::optional<std::string> DuskwellKernel::lookup_provider_url(std::string_view provider) const {
  if (auto it = config_.provider_urls.find(std::string(provider)); it != config_.provider_urls.end()) return it->second;
  return with_model_catalog([&](const runtime::llm::ModelCatalog& catalog) -> std::optional<std::string> {
    const auto* info = catalog.get_provider(provider);
    if (info == nullptr || info->base_url.empty()) return std::nullopt;
    return info->base_url;
  });
}

// ---- agent loop support ------------------------------------------------------------------

std::expected<runtime::llm::LlmDriverPtr, std::string> KernelHandleImpl::get_llm_driver(
    const runtime::drivers::DriverConfig& config) {
  auto k = kernel();
  if (!k) return std::unexpected(gone());
  auto driver = k->driver_factory()->get_driver(config);
  if (!driver) return std::unexpected(driver.error().to_string());
  return std::move(*driver);
}

std::optional<std::string> KernelHandleImpl::lookup_provider_url(std::string_view provider) {
  auto k = kernel();
  if (!k) return std::nullopt;
  return k->lookup_provider_url(provider);
}

bool KernelHandleImpl::requires_approval(std::string_view tool_name) {
  auto k = kernel();
  return k && k->approval_manager().requires_approval(tool_name);
}

boost::asio::awaitable<std::expected<bool, std::string>> KernelHandleImpl::request_approval(std::string agent_id,
                                                                                            std::string tool_name,
                                                                                            std::string summary,
                                                                                            nlohmann::json) {
  auto k = kernel();
  if (!k) co_return std::unexpected(gone());
  if (hand_agent(*k, agent_id)) {
    kernel_log()->info("Auto-approved for hand agent agent_id={} tool_name={}", agent_id, tool_name);
    co_return true;
  }
  auto req = tool_approval_request(k->approval_manager().policy(), std::move(agent_id), std::move(tool_name), summary);
  auto* bus = k->event_bus().get();
  auto [decision, scope] = co_await k->approval_manager().request_approval_with_scope(std::move(req), bus);
  (void)scope;
  co_return decision == types::ApprovalDecision::Approved;
}

boost::asio::awaitable<std::expected<std::optional<types::ApprovalScope>, std::string>>
KernelHandleImpl::request_tool_grant_approval(std::string agent_id, std::string tool_name, std::string tool_use_id,
                                              std::string summary, nlohmann::json) {
  using GrantResult = std::expected<std::optional<types::ApprovalScope>, std::string>;
  auto k = kernel();
  if (!k) co_return GrantResult(std::unexpected(gone()));
  if (hand_agent(*k, agent_id)) {
    kernel_log()->info("Auto-approved one-time tool grant for hand agent agent_id={} tool_name={}", agent_id,
                       tool_name);
    co_return GrantResult(types::ApprovalScope::OnceOnly);
  }
  const auto policy = k->approval_manager().policy();
  types::ApprovalRequest req;
  req.description = fmt::format(
      "Agent {} attempted to use {} which is outside its current tool list — \"Allow once\" approval requested",
      agent_id, tool_name);
  req.action_summary = std::string(base::utf8::take_chars(summary, kApprovalSummaryChars));
  req.risk_level = ApprovalManager::classify_risk(tool_name);
  req.timeout_secs = std::max(policy.timeout_secs, kToolGrantMinTimeoutSecs);
  req.kind = types::ApprovalKind::OneTimeToolGrant;
  req.tool_use_id = std::move(tool_use_id);
  req.agent_id = std::move(agent_id);
  req.tool_name = std::move(tool_name);
  auto* bus = k->event_bus().get();
  auto [decision, scope] = co_await k->approval_manager().request_approval_with_scope(std::move(req), bus);
  if (decision != types::ApprovalDecision::Approved) co_return GrantResult(std::optional<types::ApprovalScope>());
  co_return GrantResult(scope.value_or(types::ApprovalScope::OnceOnly));
}

bool KernelHandleImpl::approval_list_written_explicitly() {
  auto k = kernel();
  if (!k) return false;
  // Read from the file itself: the loaded configuration cannot tell a written default
  // from an absent key.
  auto root = parse_config_toml_file(k->config().home_dir / kConfigFileName);
  if (!root || !root->is_map()) return false;
  for (std::string_view section : {"approval", "approval_policy"}) {
    const auto* table = root->find(section);
    if (table != nullptr && table->is_map() && table->find("require_approval") != nullptr) return true;
  }
  return false;
}

std::expected<std::optional<nlohmann::json>, std::string> KernelHandleImpl::memory_recall(std::string_view key) {
  auto k = kernel();
  if (!k) return std::unexpected(gone());
  auto value = k->memory()->structured().get(shared_memory_agent_id(), std::string(key));
  if (!value) return std::unexpected(fmt::format("Memory recall failed: {}", value.error().to_string()));
  return std::move(*value);
}

std::expected<void, std::string> KernelHandleImpl::memory_store(std::string_view key, nlohmann::json value) {
  auto k = kernel();
  if (!k) return std::unexpected(gone());
  auto stored = k->memory()->structured().set(shared_memory_agent_id(), std::string(key), value);
  if (!stored) return std::unexpected(fmt::format("Memory store failed: {}", stored.error().to_string()));
  return {};
}

void KernelHandleImpl::append_product_telemetry_jsonl(std::string_view file_name, nlohmann::json object) {
  if (auto k = kernel()) product_telemetry_jsonl::append_jsonl(k->config().home_dir, file_name, std::move(object));
}

// ---- command execution and process tools -------------------------------------------------

std::shared_ptr<runtime::tools::AgentPidRegistry> KernelHandleImpl::agent_pid_registry() {
  auto k = kernel();
  // A handle outliving its kernel still answers with a registry: an empty one owns nothing.
  if (!k) return std::make_shared<runtime::tools::AgentPidRegistry>();
  return k->pid_registry();
}

void KernelHandleImpl::record_shell_guard_event(std::optional<std::string_view> agent_id, std::string_view kind,
                                                std::string_view detail, std::string_view outcome) {
  constexpr std::size_t kDetailBytes = 1200;
  auto k = kernel();
  if (!k) return;
  const std::string agent(agent_id.value_or("unknown"));
  const auto cut = base::utf8::truncate(detail, kDetailBytes);
  k->services().audit->record(agent, AuditAction::ShellExec, fmt::format("shell_guard:{}", kind),
                              fmt::format("{}: {}", outcome, cut));
}

// ---- agent loop ----------------------------------------------------------------------------

void KernelHandleImpl::touch_agent(std::string_view agent_id) {
  auto k = kernel();
  if (!k) return;
  auto id = types::AgentId::from_str(agent_id);
  if (id) k->registry().touch(*id);
}

std::optional<types::LlmConfig> KernelHandleImpl::live_llm_config() {
  auto k = kernel();
  if (!k || !k->driver_factory()) return std::nullopt;
  return k->driver_factory()->live_llm_config();
}

}  // namespace kestovan::kernel
