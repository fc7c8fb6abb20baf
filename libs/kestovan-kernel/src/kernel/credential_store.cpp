// The kernel's operations over its one credential resolver. Each holds the resolver lock
// for its whole body, a vault file write included, so a lookup never sees half a change.

#include "kernel_log.hpp"
#include "kestovan/kernel/kernel.hpp"
#include "kestovan/kernel/kernel_services.hpp"

namespace kestovan::kernel {

std::expected<void, std::string> DuskwellKernel::store_credential(std::string_view key, std::string value) {
  std::lock_guard lock(credentials_mutex_);
  auto stored = credential_resolver_.store_in_vault(key, std::move(value));
  // The value lives in no layer the resolver reads: the caller must not report it stored.
  if (!stored) kernel_log()->debug("Vault store skipped for {}: {}", key, stored.error());
  return stored;
}

std::expected<void, std::string> DuskwellKernel::remove_credential(std::string_view key) {
  std::lock_guard lock(credentials_mutex_);
  const bool had_vault = credential_resolver_.has_vault();
  auto removed = credential_resolver_.remove(key);
  if (removed) return {};
  kernel_log()->debug("Vault remove skipped for {}: {}", key, removed.error());
  // Without a vault nothing was stored there; a vault that failed still holds the value.
  if (!had_vault) return {};
  return removed;
}

std::optional<std::string> DuskwellKernel::credential_first_layer(std::string_view key) const {
  std::lock_guard lock(credentials_mutex_);
  auto layer = credential_resolver_.first_resolution_layer(key);
  if (!layer) return std::nullopt;
  return std::string(*layer);
}

void DuskwellKernel::set_credential_vault(std::shared_ptr<CredentialVault> vault) {
  std::lock_guard lock(credentials_mutex_);
  credential_resolver_.set_vault(std::move(vault));
}

}  // namespace kestovan::kernel
