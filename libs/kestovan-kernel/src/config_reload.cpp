#include "kestovan/kernel/config_reload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "kernel_log.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::kernel {

namespace fs = std::filesystem;
using types::KernelConfig;

namespace {

constexpr std::array<std::string_view, 15> kHotActionNames = {
    "ReloadChannels",       "UpdateUsageFooter",   "ReloadWebConfig",         "ReloadBrowserConfig",
    "UpdateApprovalPolicy", "UpdateCronConfig",    "UpdateWebhookConfig",     "ReloadExtensions",
    "ReloadMcpServers",     "ReloadA2aConfig",     "ReloadFallbackProviders", "ReloadProviderUrls",
    "UpdateDefaultModel",   "UpdateRuntimeLimits", "UpdateLlmConfig"};

// Equal content: maps compare as sets of entries, floats by value (two NaNs alike, as
// their serialised null would be).
bool same_content(const base::Value& a, const base::Value& b) {
  using base::ValueKind;
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ValueKind::Float:
      return a.float_value == b.float_value || (std::isnan(a.float_value) && std::isnan(b.float_value));
    case ValueKind::Array:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!same_content(a.items[i], b.items[i])) return false;
      return true;
    case ValueKind::Map:
      if (a.entries.size() != b.entries.size()) return false;
      for (const auto& [key, value] : a.entries) {
        auto it = std::find_if(b.entries.begin(), b.entries.end(), [&](const auto& e) { return e.first == key; });
        if (it == b.entries.end() || !same_content(value, it->second)) return false;
      }
      return true;
    default:
      return a == b;
  }
}

template <class T>
bool content_differs(const T& a, const T& b) {
  return !same_content(base::to_value(a), base::to_value(b));
}

// Paths compare by their components: separators doubled or trailing, and "." in the
// middle, make no difference.
std::vector<std::string> path_components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    const std::string s = c.string();
    if (s.empty() || (s == "." && !out.empty())) continue;
    out.push_back(s);
  }
  return out;
}

bool path_differs(const fs::path& a, const fs::path& b) { return path_components(a) != path_components(b); }

std::string quoted(const fs::path& p) { return base::utf8::debug_quoted(p.string()); }

class PlanBuilder {
 public:
  void restart(std::string reason) {
    plan_.restart_required = true;
    plan_.restart_reasons.push_back(std::move(reason));
  }
  void hot(HotAction action) {
    if (std::find(plan_.hot_actions.begin(), plan_.hot_actions.end(), action) == plan_.hot_actions.end())
      plan_.hot_actions.push_back(action);
  }
  void noop(std::string text) { plan_.noop_changes.push_back(std::move(text)); }
  ReloadPlan take() { return std::move(plan_); }

 private:
  ReloadPlan plan_;
};

}  // namespace

std::string_view to_string(HotAction action) { return kHotActionNames[static_cast<std::size_t>(action)]; }

std::expected<void, std::vector<std::string>> validate_config_for_reload(const KernelConfig& config) {
  std::vector<std::string> errors;
  if (config.api_listen.empty()) errors.emplace_back("api_listen cannot be empty");
  if (config.max_cron_jobs > 10000) errors.emplace_back("max_cron_jobs exceeds reasonable limit (10000)");
  if (auto r = config.approval.validate(); !r) errors.push_back("approval policy: " + r.error());
  if (config.network_enabled && config.network.shared_secret.empty())
    errors.emplace_back("network_enabled is true but network.shared_secret is empty");
  if (!errors.empty()) return std::unexpected(std::move(errors));
  return {};
}

bool field_changed(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  return a != b;
}

ReloadPlan build_reload_plan(const KernelConfig& old, const KernelConfig& next) {
  PlanBuilder plan;
  using A = HotAction;

  if (old.api_listen != next.api_listen)
    plan.restart(fmt::format("api_listen changed: {} -> {}", old.api_listen, next.api_listen));
  if (old.api_key != next.api_key) plan.restart("api_key changed");
  if (old.network_enabled != next.network_enabled) plan.restart("network_enabled changed");
  if (content_differs(old.network, next.network)) plan.restart("network config changed");
  if (content_differs(old.memory, next.memory)) plan.restart("memory config changed");
  if (content_differs(old.default_model, next.default_model)) plan.hot(A::UpdateDefaultModel);
  if (path_differs(old.home_dir, next.home_dir))
    plan.restart(fmt::format("home_dir changed: {} -> {}", quoted(old.home_dir), quoted(next.home_dir)));
  if (path_differs(old.data_dir, next.data_dir))
    plan.restart(fmt::format("data_dir changed: {} -> {}", quoted(old.data_dir), quoted(next.data_dir)));
  if (content_differs(old.vault, next.vault)) plan.restart("vault config changed");
  // Compared as records, not as their written form: that shows inline secrets redacted,
  // and a changed secret must reload the channels too.
  if (old.channels != next.channels) plan.hot(A::ReloadChannels);
  if (old.usage_footer != next.usage_footer) plan.hot(A::UpdateUsageFooter);
  if (content_differs(old.web, next.web)) plan.hot(A::ReloadWebConfig);
  if (content_differs(old.browser, next.browser)) plan.hot(A::ReloadBrowserConfig);
  if (content_differs(old.approval, next.approval)) plan.hot(A::UpdateApprovalPolicy);
  if (old.max_cron_jobs != next.max_cron_jobs) plan.hot(A::UpdateCronConfig);
  if (content_differs(old.runtime_limits, next.runtime_limits)) plan.hot(A::UpdateRuntimeLimits);
  if (content_differs(old.llm, next.llm)) plan.hot(A::UpdateLlmConfig);
  if (content_differs(old.webhook_triggers, next.webhook_triggers)) plan.hot(A::UpdateWebhookConfig);
  if (content_differs(old.extensions, next.extensions)) plan.hot(A::ReloadExtensions);
  if (content_differs(old.mcp_servers, next.mcp_servers)) plan.hot(A::ReloadMcpServers);
  if (content_differs(old.a2a, next.a2a)) plan.hot(A::ReloadA2aConfig);
  if (content_differs(old.fallback_providers, next.fallback_providers)) plan.hot(A::ReloadFallbackProviders);
  if (field_changed(old.provider_urls, next.provider_urls)) plan.hot(A::ReloadProviderUrls);
  if (content_differs(old.dashboard, next.dashboard))
    plan.noop("dashboard config changed (Home folder editor; applies immediately)");
  if (field_changed(old.provider_api_keys, next.provider_api_keys))
    plan.noop("provider_api_keys changed (takes effect on next driver init)");
  if (old.log_level != next.log_level) plan.noop(fmt::format("log_level: {} -> {}", old.log_level, next.log_level));
  if (old.language != next.language) plan.noop(fmt::format("language: {} -> {}", old.language, next.language));
  if (old.mode != next.mode)
    plan.noop(fmt::format("mode: {} -> {}", types::display_name(old.mode), types::display_name(next.mode)));

  // A policy or credential the kernel already acted on is never silently kept: a
  // tightened exec policy reported as "no changes" would leave the old one in force.
  const auto restart_key = [&](std::string_view key, bool differs) {
    if (differs) plan.restart(fmt::format("{} changed", key));
  };
  restart_key("exec_policy", content_differs(old.exec_policy, next.exec_policy));
  restart_key("security", content_differs(old.security, next.security));
  restart_key("users", content_differs(old.users, next.users));
  restart_key("auth", content_differs(old.auth, next.auth));
  restart_key("auth_profiles", content_differs(old.auth_profiles, next.auth_profiles));
  restart_key("oauth", content_differs(old.oauth, next.oauth));
  restart_key("docker", content_differs(old.docker, next.docker));
  restart_key("budget", content_differs(old.budget, next.budget));
  restart_key("pairing", content_differs(old.pairing, next.pairing));
  restart_key("terminal", content_differs(old.terminal, next.terminal));
  return plan.take();
}

void ReloadPlan::log_summary() const {
  auto log = kernel_log();
  if (restart_required) {
    log->warn("config reload: restart required \u2014 {}", fmt::join(restart_reasons, "; "));
  } else if (hot_actions.empty() && noop_changes.empty()) {
    log->info("config reload: no changes detected");
    return;
  }
  for (HotAction a : hot_actions) log->info("config reload: hot-reload action queued \u2014 {}", to_string(a));
  for (const auto& text : noop_changes) log->info("config reload: no-op change \u2014 {}", text);
}

}  // namespace kestovan::kernel
