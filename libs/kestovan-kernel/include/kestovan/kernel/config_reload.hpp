#pragma once
// What a reloaded config.toml means for the running kernel: the new configuration is
// validated, compared with the running one key by key, and every difference sorted into
// "needs a restart", "a named hot action applies it" or "needs nothing". Planning changes
// nothing itself.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::kernel {

// Value names are also the log and report texts.
enum class HotAction : std::uint8_t {
  ReloadChannels,
  UpdateUsageFooter,
  ReloadWebConfig,
  ReloadBrowserConfig,
  UpdateApprovalPolicy,
  UpdateCronConfig,
  UpdateWebhookConfig,
  ReloadExtensions,
  ReloadMcpServers,
  ReloadA2aConfig,
  ReloadFallbackProviders,
  ReloadProviderUrls,
  UpdateDefaultModel,
  UpdateRuntimeLimits,
  UpdateLlmConfig,
};

std::string_view to_string(HotAction action);

struct ReloadPlan {
  bool restart_required = false;
  std::vector<std::string> restart_reasons;
  std::vector<HotAction> hot_actions;  // each at most once, in check order
  std::vector<std::string> noop_changes;

  bool has_changes() const { return restart_required || !hot_actions.empty() || !noop_changes.empty(); }
  // Writes the plan to the log: the restart warning, or "no changes", then one line per
  // hot action and per no-op change.
  void log_summary() const;

  friend bool operator==(const ReloadPlan&, const ReloadPlan&) = default;
};

// Every rule the new (bound-clamped) configuration breaks, in rule order; any text means
// the reload is refused.
std::expected<void, std::vector<std::string>> validate_config_for_reload(const types::KernelConfig& config);

// Compares key by key. Besides the keys with a hot action or a no-op text, a change of
// `exec_policy`, `security`, `users`, `auth`, `auth_profiles`, `oauth`, `docker`,
// `budget`, `pairing` or `terminal` needs a restart ("{key} changed"): these are policies
// and credentials the running kernel already acted on.
ReloadPlan build_reload_plan(const types::KernelConfig& running, const types::KernelConfig& next);

// Whether two text maps differ by content, whatever their order.
bool field_changed(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b);

}  // namespace kestovan::kernel
