#pragma once
// The boot steps that hand the kernel the integrations library's services: the credential
// vault and the installed integrations.

#include <memory>

#include "kestovan/kernel/kernel_services.hpp"
#include "kestovan/kernel/mcp_startup.hpp"
#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::kernel {

// The vault of the data home (or `vault.path`), unlocked; none when the vault is off, when no
// master key is at hand, or when it does not open (a warning says why; boot goes on). With
// DUSKWELL_VAULT_KEY set and no vault file, an empty vault is created.
std::shared_ptr<CredentialVault> open_credential_vault(const types::KernelConfig& cfg);

// The integrations library's registry behind the kernel's interface, with the built-in
// catalogue and `integrations.toml` loaded (a load error is a warning).
std::shared_ptr<IntegrationRegistry> load_integration_registry(const types::KernelConfig& cfg);

// The runtime's MCP client behind the kernel's connector.
std::shared_ptr<McpConnector> make_mcp_client_connector();

}  // namespace kestovan::kernel
