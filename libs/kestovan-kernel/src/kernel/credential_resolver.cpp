#include "kestovan/kernel/credential_resolver.hpp"

#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::kernel {

std::optional<std::string> CredentialResolver::resolve(std::string_view name) const {
  if (name.empty()) return std::nullopt;
  return types::process_env(std::string(name));
}

}  // namespace kestovan::kernel
