// Hand agents' model and prompt, and the life of a hand instance after activation: pause,
// resume, settings re-applied to the running agent, deactivation and the saved state.

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "kernel_log.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/memory/substrate.hpp"

namespace kestovan::kernel {

namespace {

KernelError hand_internal(const HandError& e) { return types::DuskwellError::Internal(e.text); }

// "default" (exactly) stands for the kernel's default.
std::string hand_model_word(std::string text, const std::string& kernel_default) {
  return text == "default" ? kernel_default : text;
}

std::uint32_t saturating_u32(double v) {
  if (std::isnan(v) || v <= 0.0) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<std::string> hand_config_value_as_nonempty_string(const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (!s.empty()) return s;
    return std::nullopt;
  }
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) {
    const auto i = value.get<std::int64_t>();
    if (i >= 0) return std::to_string(i);
  }
  return std::nullopt;
}

types::ModelConfig DuskwellKernel::resolve_hand_instance_model_config(
    const HandDefinition& def, const std::map<std::string, nlohmann::json>& config) const {
  const types::DefaultModelConfig dm = default_model_override().value_or(config_.default_model);
  const HandAgentConfig& a = def.agent;
  types::ModelConfig m;
  m.provider = hand_model_word(a.provider, dm.provider);
  bool default_provider = a.provider == "default";
  m.model = hand_model_word(a.model, dm.model);
  m.api_key_env = a.api_key_env;
  m.base_url = a.base_url;
  m.max_tokens = a.max_tokens;
  m.temperature = a.temperature;
  m.system_prompt = a.system_prompt;
  // A hand on the kernel's default provider reaches it as the default model does: without its
  // key variable and address, a hand on a daemon whose default model has its own (a local
  // server, a renamed key) could not run at all. The hand's own values, or an explicit null in
  // its configuration, still win.
  auto take_default_connection = [&](bool key_unset, bool url_unset) {
    if (!default_provider) return;
    if (key_unset && !m.api_key_env && !dm.api_key_env.empty()) m.api_key_env = dm.api_key_env;
    if (url_unset && !m.base_url && dm.base_url) m.base_url = dm.base_url;
  };
  if (config.empty()) {
    take_default_connection(true, true);
    return m;
  }

  auto find = [&](std::string_view key) -> const nlohmann::json* {
    auto it = config.find(std::string(key));
    return it == config.end() ? nullptr : &it->second;
  };
  if (const auto* v = find("provider"))
    if (auto text = hand_config_value_as_nonempty_string(*v)) {
      default_provider = *text == "default";
      m.provider = hand_model_word(std::move(*text), dm.provider);
    }
  if (const auto* v = find("model"))
    if (auto text = hand_config_value_as_nonempty_string(*v)) m.model = hand_model_word(std::move(*text), dm.model);
  auto optional_text = [](const nlohmann::json& v, std::optional<std::string>& field) {
    if (v.is_null()) {
      field.reset();
    } else if (auto text = hand_config_value_as_nonempty_string(v)) {
      field = std::move(*text);
    }
  };
  const auto* key_env = find("api_key_env");
  const auto* url = find("base_url");
  if (key_env) optional_text(*key_env, m.api_key_env);
  if (url) optional_text(*url, m.base_url);
  take_default_connection(key_env == nullptr, url == nullptr);
  if (const auto* v = find("max_tokens"); v && v->is_number()) {
    if (v->is_number_unsigned())
      m.max_tokens = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(v->get<std::uint64_t>(), std::numeric_limits<std::uint32_t>::max()));
    else if (v->is_number_integer())
      m.max_tokens = saturating_u32(static_cast<double>(v->get<std::int64_t>()));
    else
      m.max_tokens = saturating_u32(v->get<double>());
  }
  if (const auto* v = find("temperature")) {
    if (v->is_number()) {
      m.temperature = static_cast<float>(v->get<double>());
    } else if (v->is_string()) {
      const auto& s = v->get_ref<const std::string&>();
      float parsed = 0.0f;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
      if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) m.temperature = parsed;
    }
  }
  return m;
}

std::string DuskwellKernel::hand_effective_system_prompt_from_resolved(const HandDefinition& def,
                                                                       const ResolvedSettings& resolved) {
  std::string prompt = def.agent.system_prompt;
  if (!resolved.prompt_block.empty()) prompt = fmt::format("{}\n\n---\n\n{}", prompt, resolved.prompt_block);
  if (def.skill_content) prompt = fmt::format("{}\n\n---\n\n## Reference Knowledge\n\n{}", prompt, *def.skill_content);
  return prompt;
}

void DuskwellKernel::persist_hand_state() const {
  bool vault = false;
  {
    std::lock_guard lock(credentials_mutex_);
    vault = credential_resolver_.has_vault();
  }
  if (!vault && services_.hands->holds_secret_values() && !hand_secrets_in_state_warned_.exchange(true))
    kernel_log()->warn(
        "No credential vault: hand settings holding credentials are kept in hand_state.json, readable by its owner "
        "only; set DUSKWELL_VAULT_KEY to keep them in the vault");
  if (auto saved = services_.hands->persist_state(config_.home_dir / kHandStateFile,
                                                  vault ? SecretSettings::Omit : SecretSettings::Keep);
      !saved)
    kernel_log()->warn("Failed to persist hand state error={}", saved.error().text);
}

void DuskwellKernel::store_hand_secrets(const HandDefinition& def, const std::map<std::string, nlohmann::json>& config) {
  for (const HandSetting& s : def.settings) {
    if (!is_secret_setting(s)) continue;
    auto it = config.find(s.key);
    if (it == config.end() || !it->second.is_string() || it->second.get_ref<const std::string&>().empty()) continue;
    // Without a vault the value stays in the instance (and the state file); store_credential
    // logs the skip without the value.
    (void)store_credential(secret_setting_env_name(s), it->second.get<std::string>());
  }
}

void DuskwellKernel::fill_hand_secrets_from_vault(const HandDefinition& def,
                                                  std::map<std::string, nlohmann::json>& config) const {
  for (const HandSetting& s : def.settings) {
    if (!is_secret_setting(s)) continue;
    if (auto it = config.find(s.key); it != config.end() && it->second.is_string() &&
                                      !it->second.get_ref<const std::string&>().empty())
      continue;
    const std::string name = secret_setting_env_name(s);
    if (credential_first_layer(name) != "vault") continue;
    if (auto value = resolve_credential(name)) config[s.key] = std::move(*value);
  }
}

std::vector<std::pair<std::string, std::string>> DuskwellKernel::hand_child_env_values(
    const types::AgentId& agent) const {
  auto instance = services_.hands->find_by_agent(agent);
  if (!instance) return {};
  auto def = services_.hands->get_definition(instance->hand_id);
  if (!def) return {};
  std::map<std::string, nlohmann::json> config = std::move(instance->config);
  fill_hand_secrets_from_vault(*def, config);
  std::vector<std::pair<std::string, std::string>> out;
  for (const HandSetting& s : def->settings) {
    if (s.setting_type != HandSettingType::Text) continue;
    const bool secret = is_secret_setting(s);
    if (!secret && !s.env_var) continue;
    std::string value = s.default_value;
    if (auto it = config.find(s.key); it != config.end() && it->second.is_string()) value = it->second.get<std::string>();
    if (value.empty()) continue;
    out.emplace_back(secret ? secret_setting_env_name(s) : *s.env_var, std::move(value));
  }
  return out;
}

KernelResult<void> DuskwellKernel::deactivate_hand(const base::Uuid& instance_id) {
  auto removed = services_.hands->deactivate(instance_id);
  if (!removed) return std::unexpected(hand_internal(removed.error()));
  auto log = kernel_log();
  if (removed->agent_id) {
    if (auto killed = kill_agent(*removed->agent_id); !killed)
      log->warn("Failed to kill hand agent (may already be dead) agent={} error={}", *removed->agent_id,
                killed.error().to_string());
  } else {
    // An instance whose spawn failed has no agent of its own: agents tagged with the hand
    // would otherwise be left running without any instance.
    const std::string tag = fmt::format("hand:{}", removed->hand_id);
    for (const types::AgentEntry& entry : registry_.list()) {
      if (std::find(entry.tags.begin(), entry.tags.end(), tag) == entry.tags.end()) continue;
      if (auto killed = kill_agent(entry.id); killed)
        log->info("Cleaned up orphaned hand agent agent_id={} hand_id={}", entry.id, removed->hand_id);
      else
        log->warn("Failed to kill orphaned hand agent agent={} error={}", entry.id, killed.error().to_string());
    }
  }
  persist_hand_state();
  return {};
}

KernelResult<void> DuskwellKernel::pause_hand(const base::Uuid& instance_id) {
  if (auto r = services_.hands->pause(instance_id); !r) return std::unexpected(hand_internal(r.error()));
  return {};
}

KernelResult<void> DuskwellKernel::resume_hand(const base::Uuid& instance_id) {
  if (auto r = services_.hands->resume(instance_id); !r) return std::unexpected(hand_internal(r.error()));
  return {};
}

KernelResult<void> DuskwellKernel::apply_hand_instance_config_to_running_agent(std::string_view hand_id,
                                                                               const base::Uuid& instance_id) {
  auto def = services_.hands->get_definition(hand_id);
  if (!def) return std::unexpected(types::DuskwellError::AgentNotFound(HandError::not_found(hand_id).text));
  auto instance = services_.hands->get_instance(instance_id);
  if (!instance) return std::unexpected(hand_internal(HandError::instance_not_found(instance_id)));
  store_hand_secrets(*def, instance->config);
  if (!instance->agent_id) return {};
  const types::AgentId agent = *instance->agent_id;

  types::ModelConfig model = resolve_hand_instance_model_config(*def, instance->config);
  const ResolvedSettings resolved = resolve_settings(def->settings, instance->config);
  model.system_prompt = hand_effective_system_prompt_from_resolved(*def, resolved);
  if (auto r = registry_.replace_model_config(agent, std::move(model)); !r) return std::unexpected(r.error());
  if (auto entry = registry_.get(agent)) (void)memory_->structured().save_agent(*entry);
  // The canonical session was summarised under the old prompt and settings.
  (void)memory_->sessions().delete_canonical_session(agent);
  kernel_log()->debug("Updated hand agent model + system prompt from instance config agent_id={} hand={}", agent,
                      hand_id);
  return {};
}

}  // namespace kestovan::kernel
