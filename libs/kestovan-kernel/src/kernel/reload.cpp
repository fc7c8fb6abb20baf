// Configuration hot reload. The boot configuration stays the reference: every reload
// compares the file against it and changes only the kernel's live copies. A file that
// cannot be read, parsed or fitted is refused, never replaced by the built-in defaults.

#include <fmt/format.h>

#include "kernel_internal.hpp"
#include "kestovan/kernel/approval.hpp"
#include "kestovan/kernel/config.hpp"
#include "kestovan/kernel/conversation_telemetry_runtime.hpp"
#include "kestovan/kernel/skill_registry.hpp"
#include "kestovan/runtime/drivers/driver_factory.hpp"
#include "kestovan/runtime/llm/model_catalog.hpp"

namespace kestovan::kernel {

namespace fs = std::filesystem;

std::expected<ReloadPlan, std::string> DuskwellKernel::reload_config() {
  const fs::path path = config_.home_dir / kConfigFileName;
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::unexpected(std::string("Config file not found"));
  LoadedConfig loaded = load_config_reported(path);
  if (loaded.report.status == ConfigLoadStatus::Missing) return std::unexpected(std::string("Config file not found"));
  if (loaded.report.used_defaults())
    return std::unexpected(
        fmt::format("Config file could not be used, keeping the running configuration: {}", loaded.report.reason));
  types::KernelConfig next = std::move(loaded.config);
  next.clamp_bounds();
  if (auto valid = validate_config_for_reload(next); !valid)
    return std::unexpected(fmt::format("Validation failed: {}", fmt::join(valid.error(), "; ")));

  {
    std::unique_lock lock(eco_mutex_);
    adaptive_eco_settings_ = next.adaptive_eco;
  }
  ReloadPlan plan = build_reload_plan(config_, next);
  plan.log_summary();
  const types::ReloadMode mode = config_.reload.mode;
  if ((mode == types::ReloadMode::Hot || mode == types::ReloadMode::Hybrid) && !plan.hot_actions.empty())
    apply_hot_actions(plan, next);
  conversation_telemetry_->refresh(next);
  return plan;
}

void DuskwellKernel::apply_hot_actions(ReloadPlan& plan, const types::KernelConfig& next) {
  auto log = kernel_log();
  std::vector<HotAction> applied;
  for (HotAction action : plan.hot_actions) {
    switch (action) {
      case HotAction::UpdateApprovalPolicy:
        log->info("Hot-reload: updating approval policy");
        approval_manager_->update_policy(next.approval);
        applied.push_back(action);
        continue;
      case HotAction::ReloadProviderUrls: {
        log->info("Hot-reload: applying provider URL overrides");
        std::unique_lock lock(catalog_mutex_);
        model_catalog_->apply_url_overrides(next.provider_urls);
        applied.push_back(action);
        continue;
      }
      case HotAction::UpdateDefaultModel: {
        log->info("Hot-reload: updating default model to {}/{}", next.default_model.provider, next.default_model.model);
        std::unique_lock lock(default_model_mutex_);
        default_model_override_ = next.default_model;
        applied.push_back(action);
        continue;
      }
      case HotAction::UpdateRuntimeLimits: {
        log->info("Hot-reload: updating runtime_limits snapshot");
        auto limits = std::make_shared<const types::RuntimeLimitsConfig>(next.runtime_limits);
        std::unique_lock lock(limits_mutex_);
        live_runtime_limits_ = std::move(limits);
        applied.push_back(action);
        continue;
      }
      case HotAction::UpdateLlmConfig:
        log->info("Hot-reload: updating LLM driver factory ([llm])");
        driver_factory_->apply_llm_config(next.llm);
        applied.push_back(action);
        continue;
      case HotAction::ReloadChannels: {
        std::function<void()> hook;
        {
          std::lock_guard lock(channel_reload_mutex_);
          hook = channel_reload_hook_;
        }
        if (!hook) break;
        log->info("Hot-reload: reloading channel bridge");
        hook();
        applied.push_back(action);
        continue;
      }
      default:
        break;
    }
    // The subsystem behind this action (cron, channels, web, MCP, A2A ...) is not part of
    // this build: the change takes effect only after a restart, and the plan says so.
    const std::string reason = fmt::format("{} is not applied live in this build", to_string(action));
    log->info("Hot-reload: {}", reason);
    plan.restart_required = true;
    plan.restart_reasons.push_back(reason);
  }
  plan.hot_actions = std::move(applied);
}

void DuskwellKernel::set_channel_reload_hook(std::function<void()> hook) {
  std::lock_guard lock(channel_reload_mutex_);
  channel_reload_hook_ = std::move(hook);
}

std::vector<LoadedSkill> DuskwellKernel::installed_skills() const {
  std::shared_lock lock(skills_mutex_);
  std::vector<LoadedSkill> out;
  if (!skill_registry_) return out;
  out.reserve(skill_registry_->skills().size());
  for (const auto& [name, skill] : skill_registry_->skills()) out.push_back(skill);
  return out;
}

void DuskwellKernel::reload_skills() {
  std::unique_lock lock(skills_mutex_);
  if (skill_registry_->frozen()) {
    kernel_log()->warn("Skill registry is frozen (Stable mode) — reload skipped");
    return;
  }
  skill_registry_ = std::make_unique<SkillRegistry>(config_.home_dir / "skills");
  const std::size_t bundled = skill_registry_->load_bundled();
  std::size_t user = 0;
  if (auto loaded = skill_registry_->load_workspace_skills(config_.home_dir / "skills", SkillOrigin::User); !loaded)
    kernel_log()->warn("Failed to load skills: {}", loaded.error());
  else
    user = *loaded;
  kernel_log()->info("Skill registry hot-reloaded bundled={} user={}", bundled, user);
}

std::expected<void, std::string> DuskwellKernel::sync_local_voice_from_config_file() {
  LoadedConfig loaded = load_config_reported(config_.home_dir / kConfigFileName);
  if (loaded.report.used_defaults() && loaded.report.status != ConfigLoadStatus::Missing)
    return std::unexpected(fmt::format("Config file could not be used, keeping the running local voice settings: {}",
                                       loaded.report.reason));
  std::unique_lock lock(local_voice_mutex_);
  local_voice_live_ = std::move(loaded.config.local_voice);
  return {};
}

}  // namespace kestovan::kernel
