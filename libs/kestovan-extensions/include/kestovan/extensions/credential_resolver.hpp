#pragma once
// Where the kernel's secrets come from. Every key lookup of boot and of later kernel
// operations goes through the one resolver, which answers from three layers in order: the
// credential vault (only while it is unlocked), the values read from the data home's `.env`
// file at boot, and the process environment. Values are never logged.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestovan/extensions/error.hpp"

namespace kestovan::extensions {

class CredentialVault;

inline constexpr std::string_view kNoVaultError = "Vault error: No vault configured";

class CredentialResolver {
 public:
  using Dotenv = std::map<std::string, std::string, std::less<>>;

  CredentialResolver() = default;
  CredentialResolver(std::shared_ptr<CredentialVault> vault, Dotenv dotenv);
  ~CredentialResolver();
  CredentialResolver(CredentialResolver&&) noexcept = default;
  CredentialResolver& operator=(CredentialResolver&&) noexcept;

  // The pairs of a dotenv file: "KEY=value" lines; blank lines, "#" comments and lines
  // without "=" are skipped, an "export " prefix and quotes around the value are dropped.
  // A missing or unreadable file gives none.
  static Dotenv read_dotenv(const std::filesystem::path& path);

  // The first layer's value as stored (blank or not); none when no layer holds the key. A
  // process-environment value that is not valid UTF-8 counts as absent.
  std::optional<std::string> resolve(std::string_view name) const;
  // "vault", "dotenv" or "process_env": the first layer whose value is non-blank.
  std::optional<std::string_view> first_resolution_layer(std::string_view name) const;
  // Stores the pair in the vault; kNoVaultError without one, the vault's own error else.
  std::expected<void, std::string> store_in_vault(std::string_view name, std::string value);
  // Removes the key from the vault (kNoVaultError without one) and, whatever that gave, from
  // the dotenv values. The `.env` file and the process environment are left as they are.
  std::expected<void, std::string> remove(std::string_view name);

  bool has_vault() const { return vault_ != nullptr; }
  void set_vault(std::shared_ptr<CredentialVault> vault) { vault_ = std::move(vault); }

 private:
  std::shared_ptr<CredentialVault> vault_;
  Dotenv dotenv_;
};

}  // namespace kestovan::extensions
