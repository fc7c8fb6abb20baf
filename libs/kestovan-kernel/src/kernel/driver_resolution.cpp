// The driver one agent's turn talks to: the manifest's provider with its key and base URL,
// the boot-time default as the last resort for agents on the default provider, and the
// manifest's fallback models wrapped around it.

#include <algorithm>

#include "kernel_log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/agent_loop/model_call.hpp"
#include "kestovan/runtime/drivers/driver_config.hpp"
#include "kestovan/runtime/drivers/driver_factory.hpp"
#include "kestovan/runtime/drivers/fallback.hpp"
#include "kestovan/runtime/llm/model_catalog.hpp"
#include "model_names.hpp"
#include "turn_internal.hpp"

namespace kestovan::kernel {

namespace drivers = runtime::drivers;
namespace llm = runtime::llm;

namespace {

// "host[:port]" of a URL, lower-cased; empty when the text has no "scheme://".
std::string url_authority(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string out(rest);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return out;
}

std::optional<std::string> env_value(const std::string& name) {
  if (name.empty()) return std::nullopt;
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  std::string s(v);
  if (!base::utf8::is_valid(s)) return std::nullopt;
  return s;
}

}  // namespace

KernelResult<llm::LlmDriverPtr> DuskwellKernel::resolve_driver(const types::AgentManifest& manifest) const {
  auto log = kernel_log();
  std::shared_lock override_lock(default_model_mutex_);
  const types::DefaultModelConfig& effective =
      default_model_override_ ? *default_model_override_ : config_.default_model;
  const types::ModelConfig& model = manifest.model;
  const bool on_default_provider = model.provider == effective.provider;
  // The command-line drivers skip their permission prompts only for agents whose shell
  // policy is already unrestricted.
  const bool skip_permissions = manifest.exec_policy && manifest.exec_policy->mode == types::ExecSecurityMode::Full;

  std::optional<std::string> key;
  if (model.api_key_env)
    key = resolve_credential(*model.api_key_env);
  else if (on_default_provider && !effective.api_key_env.empty())
    key = resolve_credential(effective.api_key_env);
  else
    key = resolve_credential(config_.resolve_api_key_env(model.provider));

  std::optional<std::string> base_url;
  if (model.base_url)
    base_url = model.base_url;
  else if (on_default_provider)
    base_url = effective.base_url ? effective.base_url : lookup_provider_url(model.provider);
  else
    base_url = lookup_provider_url(model.provider);

  // A stored credential goes only to the hosts the user configured for the provider (or the
  // catalog's); a manifest naming another host gets a clear refusal instead of the key.
  if (model.base_url && key) {
    const std::string host = url_authority(*model.base_url);
    std::vector<std::string> known;
    if (auto url = lookup_provider_url(model.provider)) known.push_back(url_authority(*url));
    if (on_default_provider && effective.base_url) known.push_back(url_authority(*effective.base_url));
    if (config_.default_model.provider == model.provider && config_.default_model.base_url)
      known.push_back(url_authority(*config_.default_model.base_url));
    if (std::find(known.begin(), known.end(), host) == known.end()) {
      detail::wipe(*key);
      return std::unexpected(KernelError::boot_failed(fmt::format(
          "Agent LLM driver init failed: base_url host '{}' is not a configured host of provider '{}'; no stored "
          "credential is sent there",
          host, model.provider)));
    }
  }

  drivers::DriverConfig dc;
  dc.provider = model.provider;
  dc.api_key = std::move(key);
  dc.base_url = std::move(base_url);
  dc.model = model.model;
  dc.skip_permissions = skip_permissions;
  auto built = driver_factory_->get_driver(dc);
  if (dc.api_key) detail::wipe(*dc.api_key);
  llm::LlmDriverPtr primary;
  if (built) {
    primary = *built;
  } else if (on_default_provider && !model.api_key_env && !model.base_url) {
    log->debug("Fresh driver creation failed, falling back to boot-time default provider={} error={}", model.provider,
               built.error().to_string());
    primary = default_driver_;
  } else {
    return std::unexpected(
        KernelError::boot_failed(fmt::format("Agent LLM driver init failed: {}", built.error().to_string())));
  }
  if (manifest.fallback_models.empty()) return primary;

  const types::DefaultModelConfig& configured = config_.default_model;
  std::vector<drivers::FallbackEntry> chain{{primary, ""}};
  for (const types::FallbackModel& fb : manifest.fallback_models) {
    const std::string provider = detail::is_default_word(fb.provider) ? configured.provider : fb.provider;
    const std::string fb_model = detail::is_default_word(fb.model) ? configured.model : fb.model;
    std::optional<std::string> fb_key;
    if (fb.api_key_env)
      fb_key = env_value(*fb.api_key_env);
    else if (provider == configured.provider && !configured.api_key_env.empty())
      fb_key = env_value(configured.api_key_env);
    else
      fb_key = env_value(config_.resolve_api_key_env(provider));
    std::optional<std::string> fb_url;
    if (fb.base_url)
      fb_url = fb.base_url;
    else if (provider == configured.provider && configured.base_url)
      fb_url = configured.base_url;
    else
      fb_url = lookup_provider_url(provider);
    drivers::DriverConfig fdc;
    fdc.provider = provider;
    fdc.api_key = std::move(fb_key);
    fdc.base_url = std::move(fb_url);
    fdc.model = fb_model;
    fdc.skip_permissions = skip_permissions;
    auto fb_driver = driver_factory_->get_driver(fdc);
    if (fdc.api_key) detail::wipe(*fdc.api_key);
    if (!fb_driver) {
      log->warn("Fallback driver '{}' failed to init: {}", provider, fb_driver.error().to_string());
      continue;
    }
    chain.push_back({*fb_driver, runtime::agent_loop::strip_provider_prefix(fb_model, provider)});
  }
  if (chain.size() == 1) return primary;
  return std::make_shared<drivers::FallbackDriver>(std::move(chain));
}

}  // namespace kestovan::kernel
