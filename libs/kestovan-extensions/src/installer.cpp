#include "kestovan/extensions/installer.hpp"

#include "kestovan/base/log.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/extensions/custom_mcp.hpp"
#include "wipe.hpp"

namespace kestovan::extensions::installer {

std::expected<InstallResult, ExtensionError> install_integration(IntegrationRegistry& registry,
                                                                 CredentialResolver& resolver, std::string_view id,
                                                                 std::map<std::string, std::string> secrets,
                                                                 std::map<std::string, std::string> settings) {
  auto wipe_all = [&] {
    for (auto& [k, v] : secrets) detail::wipe(v);
  };
  auto tpl = registry.get_template(id);
  if (!tpl) {
    wipe_all();
    return std::unexpected(ExtensionError{ExtensionError::Kind::NotFound, std::string(id)});
  }
  if (registry.is_installed(id)) {
    wipe_all();
    return std::unexpected(ExtensionError{ExtensionError::Kind::AlreadyInstalled, std::string(id)});
  }
  if (auto keys = validate_user_supplied_keys(*tpl, id, secrets, settings); !keys) {
    wipe_all();
    return std::unexpected(keys.error());
  }
  auto log = base::logger("kestovan_extensions::installer");
  for (auto& [key, value] : secrets) {
    if (base::utf8::trim(value).empty()) continue;
    if (auto stored = resolver.store_in_vault(key, std::move(value)); !stored)
      log->warn("Could not store {} in vault: {}", key, stored.error());
  }
  wipe_all();
  if (auto recorded = registry.install({tpl->id, base::Timestamp::now(), true, std::nullopt, settings}); !recorded)
    return std::unexpected(recorded.error());

  std::string missing;
  for (const auto& v : tpl->required_env) {
    bool present = false;
    if (!v.is_secret)
      if (auto it = settings.find(v.name); it != settings.end() && !base::utf8::trim(it->second).empty())
        present = true;
    if (!present)
      if (auto value = resolver.resolve(v.name)) {
        present = !base::utf8::trim(*value).empty();
        detail::wipe(*value);
      }
    if (!present) missing += (missing.empty() ? "" : ", ") + v.name;
  }
  InstallResult out;
  out.id = tpl->id;
  if (missing.empty()) {
    out.status = IntegrationStatus::Ready;
    out.message = tpl->name + " added. MCP tools will be available as mcp_" + tpl->id + "_*.";
  } else {
    out.status = IntegrationStatus::Setup;
    out.message = tpl->name + " installed but needs credentials: " + missing;
  }
  return out;
}

std::expected<InstallResult, ExtensionError> install_custom_mcp(IntegrationRegistry& registry,
                                                                CredentialResolver& resolver, IntegrationTemplate tpl,
                                                                std::map<std::string, std::string> secrets,
                                                                std::map<std::string, std::string> settings) {
  auto refuse = [&](ExtensionError e) -> std::expected<InstallResult, ExtensionError> {
    for (auto& [k, v] : secrets) detail::wipe(v);
    return std::unexpected(std::move(e));
  };
  if (is_bundled_id(tpl.id))
    return refuse({ExtensionError::Kind::InvalidId, "id is reserved for a built-in integration"});
  if (registry.is_installed(tpl.id)) return refuse({ExtensionError::Kind::AlreadyInstalled, tpl.id});
  // Checked before the template is recorded, so a refused payload leaves the catalogue as it was.
  if (auto keys = validate_user_supplied_keys(tpl, tpl.id, secrets, settings); !keys) return refuse(keys.error());
  const std::string id = tpl.id;
  if (auto added = registry.add_custom_template(std::move(tpl)); !added) return refuse(added.error());
  return install_integration(registry, resolver, id, std::move(secrets), std::move(settings));
}

}  // namespace kestovan::extensions::installer
