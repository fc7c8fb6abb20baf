#include "kestovan/extensions/error.hpp"

#include <fmt/format.h>

namespace kestovan::extensions {

std::string ExtensionError::to_string() const {
  switch (kind) {
    case Kind::NotFound:
      return fmt::format("Integration not found: {}", detail);
    case Kind::InvalidId:
      return fmt::format("Invalid integration id: {}", detail);
    case Kind::AlreadyInstalled:
      return fmt::format("Integration already installed: {}", detail);
    case Kind::NotInstalled:
      return fmt::format("Integration not installed: {}", detail);
    case Kind::CredentialMissing:
      return fmt::format("Credential not found: {}", detail);
    case Kind::TomlParse:
      return fmt::format("TOML parse error: {}", detail);
    case Kind::Io:
      return fmt::format("IO error: {}", detail);
    case Kind::Vault:
      return fmt::format("Vault error: {}", detail);
    case Kind::VaultLocked:
      return std::string(kVaultLockedError);
    case Kind::Mcp:
      return fmt::format("MCP error: {}", detail);
  }
  return detail;
}

}  // namespace kestovan::extensions
