#pragma once
// The encrypted credential vault (`vault.enc` in the data home). The file holds the key
// derivation parameters and salt (Argon2id), a fresh nonce per write and the entries sealed with
// AES-256-GCM; everything before the sealed bytes is authenticated with them, so a changed
// parameter, salt or nonce fails like a changed secret. The master key comes from
// DUSKWELL_VAULT_KEY or from the machine-bound keyring beside the vault. Every write replaces
// the file whole through a ".tmp" sibling at mode 0600; a refused unlock changes nothing.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/extensions/error.hpp"

namespace kestovan::extensions {

inline constexpr std::string_view kVaultKeyEnv = "DUSKWELL_VAULT_KEY";
inline constexpr std::string_view kVaultFileName = "vault.enc";
inline constexpr std::string_view kKeyringFileName = ".keyring";

struct VaultKdfParams {
  std::uint32_t t_cost = 3;
  std::uint32_t m_cost_kib = 65536;
  std::uint32_t parallelism = 1;
};

class CredentialVault {
 public:
  explicit CredentialVault(std::filesystem::path path);
  virtual ~CredentialVault();
  CredentialVault(const CredentialVault&) = delete;
  CredentialVault& operator=(const CredentialVault&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool exists() const;

  // Writes a new, empty vault sealed under `master_key` and leaves it unlocked; refused when a
  // file stands at the path.
  std::expected<void, ExtensionError> init(std::string_view master_key, VaultKdfParams params = {});
  // Opens the file with `master_key`. A wrong key or any changed byte is refused and leaves
  // the vault as it was (locked, or unlocked with what it held).
  std::expected<void, ExtensionError> unlock(std::string_view master_key);
  // Forgets the key and the entries.
  void lock();
  std::size_t len() const;
  std::vector<std::string> list_keys() const;

  virtual bool is_unlocked() const;
  virtual std::optional<std::string> get(std::string_view name) const;
  // Stores the pair and rewrites the file; the locked text while locked, "Vault error: {}"
  // when the file cannot be written (the entry is then not kept).
  virtual std::expected<void, std::string> set(std::string_view name, std::string value);
  // Removes and wipes the entry, rewriting the file only when the key was there.
  virtual std::expected<void, std::string> remove(std::string_view name);

 private:
  using Key = std::array<std::uint8_t, 32>;
  using Entries = std::map<std::string, std::string, std::less<>>;
  std::expected<void, ExtensionError> write_locked(const Entries& entries) const;
  std::expected<void, std::string> commit_locked(Entries next);
  void clear_locked();

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  bool unlocked_ = false;
  Key key_{};
  VaultKdfParams params_;
  std::array<std::uint8_t, 16> salt_{};
  Entries entries_;
};

// The id of this machine (/etc/machine-id, else /var/lib/dbus/machine-id), or none.
std::optional<std::string> read_machine_id();
// Writes a keyring at `path` (0600, refused when one exists) holding a fresh random master
// key sealed under a key derived from `machine_id`; returns the master key.
std::expected<std::string, ExtensionError> create_keyring(const std::filesystem::path& path,
                                                          std::string_view machine_id);
// The master key in the keyring; a keyring written on another machine is refused.
std::expected<std::string, ExtensionError> read_keyring(const std::filesystem::path& path, std::string_view machine_id);

// Opens the vault at `vault_path` with DUSKWELL_VAULT_KEY when it is set, else with the keyring
// in the same folder on this machine; the error says which source failed.
std::expected<void, ExtensionError> unlock_vault(CredentialVault& vault);
// The master key the vault would be opened with, and where it came from ("env" or "keyring").
std::expected<std::pair<std::string, std::string>, ExtensionError> resolve_master_key(
    const std::filesystem::path& vault_dir);

}  // namespace kestovan::extensions
