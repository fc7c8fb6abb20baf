#pragma once
// The integrations library's error: a kind and the detail its display text wraps.

#include <string>
#include <string_view>

namespace kestovan::extensions {

inline constexpr std::string_view kVaultLockedError =
    "Vault locked — unlock with vault key or DUSKWELL_VAULT_KEY env var";

struct ExtensionError {
  enum class Kind {
    NotFound,           // "Integration not found: {}"
    InvalidId,          // "Invalid integration id: {}"
    AlreadyInstalled,   // "Integration already installed: {}"
    NotInstalled,       // "Integration not installed: {}"
    CredentialMissing,  // "Credential not found: {}"
    TomlParse,          // "TOML parse error: {}"
    Io,                 // "IO error: {}"
    Vault,              // "Vault error: {}"
    VaultLocked,        // kVaultLockedError
    Mcp,                // "MCP error: {}"
  };
  Kind kind = Kind::Io;
  std::string detail;

  static ExtensionError vault(std::string detail) { return {Kind::Vault, std::move(detail)}; }
  static ExtensionError locked() { return {Kind::VaultLocked, {}}; }
  static ExtensionError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static ExtensionError toml(std::string detail) { return {Kind::TomlParse, std::move(detail)}; }

  std::string to_string() const;
  friend bool operator==(const ExtensionError&, const ExtensionError&) = default;
};

}  // namespace kestovan::extensions
