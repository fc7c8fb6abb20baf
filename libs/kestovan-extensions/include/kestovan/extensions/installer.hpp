#pragma once
// Installing an integration: secret values go to the vault (never to integrations.toml), the
// install record with its plain settings to the registry's file.

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "kestovan/extensions/credential_resolver.hpp"
#include "kestovan/extensions/error.hpp"
#include "kestovan/extensions/health.hpp"
#include "kestovan/extensions/integration.hpp"

namespace kestovan::extensions::installer {

struct InstallResult {
  std::string id;
  IntegrationStatus status = IntegrationStatus::Setup;  // Ready when every credential resolves
  std::string message;
};

std::expected<InstallResult, ExtensionError> install_integration(IntegrationRegistry& registry,
                                                                 CredentialResolver& resolver, std::string_view id,
                                                                 std::map<std::string, std::string> secrets,
                                                                 std::map<std::string, std::string> settings);

// A server defined in the dashboard: refused for an id of the built-in catalogue or one already
// installed, and for a value under a name the template does not declare (then nothing is
// recorded); otherwise the template joins the catalogue and is installed as above.
std::expected<InstallResult, ExtensionError> install_custom_mcp(IntegrationRegistry& registry,
                                                                CredentialResolver& resolver, IntegrationTemplate tpl,
                                                                std::map<std::string, std::string> secrets,
                                                                std::map<std::string, std::string> settings);

}  // namespace kestovan::extensions::installer
