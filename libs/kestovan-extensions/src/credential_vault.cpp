#include "kestovan/extensions/credential_vault.hpp"

#include <argon2.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "kestovan/base/crypto.hpp"
#include "kestovan/base/file.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/types/config/kernel_config.hpp"
#include "wipe.hpp"

namespace kestovan::extensions {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVaultMagic = "KSVAULT1";
constexpr std::string_view kKeyringMagic = "KSKEYRG1";
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
// magic, version, three parameters, salt, nonce
constexpr std::size_t kVaultHeaderLen = 8 + 1 + 12 + kSaltLen + kNonceLen;
constexpr std::size_t kKeyringHeaderLen = 8 + kNonceLen;
// Parameters read from a file are bounded: a planted file must not make unlocking take
// gigabytes or minutes.
constexpr std::uint32_t kMaxMemoryKib = 1u << 20;
constexpr std::uint32_t kMaxTimeCost = 64;
constexpr std::uint32_t kMaxParallelism = 16;

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xffu));
}

std::uint32_t get_u32(std::string_view in, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(in[at + i]);
  return v;
}

template <std::size_t N>
bool random_bytes(std::array<std::uint8_t, N>& out) {
  return RAND_bytes(out.data(), static_cast<int>(N)) == 1;
}

void wipe_bytes(void* p, std::size_t n) {
  volatile auto* b = static_cast<volatile std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = 0;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

using GcmInit = int (*)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*, const unsigned char*);
using GcmUpdate = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);

// Sets the context up for AES-256-GCM in one direction and feeds it the authenticated header.
bool start_gcm(EVP_CIPHER_CTX* ctx, GcmInit init, GcmUpdate update, const std::array<std::uint8_t, 32>& key,
               const std::uint8_t* nonce, std::string_view aad) {
  int n = 0;
  return ctx && init(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
         init(ctx, nullptr, nullptr, key.data(), nonce) == 1 &&
         update(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size())) ==
             1;
}

// AES-256-GCM over `plain` with `aad` authenticated alongside; ciphertext then tag.
std::optional<std::string> seal(const std::array<std::uint8_t, 32>& key, const std::uint8_t* nonce,
                                std::string_view aad, std::string_view plain) {
  CipherCtx c;
  if (!start_gcm(c.ctx, EVP_EncryptInit_ex, EVP_EncryptUpdate, key, nonce, aad)) return std::nullopt;
  int n = 0;
  std::string out(plain.size() + kTagLen, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_EncryptUpdate(c.ctx, dst, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1)
    return std::nullopt;
  int total = n;
  if (EVP_EncryptFinal_ex(c.ctx, dst + total, &n) != 1) return std::nullopt;
  total += n;
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), dst + total) != 1)
    return std::nullopt;
  out.resize(static_cast<std::size_t>(total) + kTagLen);
  return out;
}

std::optional<std::string> open_sealed(const std::array<std::uint8_t, 32>& key, const std::uint8_t* nonce,
                                       std::string_view aad, std::string_view sealed) {
  if (sealed.size() < kTagLen) return std::nullopt;
  const std::string_view body = sealed.substr(0, sealed.size() - kTagLen);
  std::string tag(sealed.substr(sealed.size() - kTagLen));
  CipherCtx c;
  if (!start_gcm(c.ctx, EVP_DecryptInit_ex, EVP_DecryptUpdate, key, nonce, aad)) return std::nullopt;
  int n = 0;
  std::string out(body.size() + 16, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_DecryptUpdate(c.ctx, dst, &n, reinterpret_cast<const unsigned char*>(body.data()),
                        static_cast<int>(body.size())) != 1)
    return std::nullopt;
  int total = n;
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, dst + total, &n) != 1) {
    detail::wipe(out);
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(total + n));
  return out;
}

std::optional<std::array<std::uint8_t, 32>> derive_key(std::string_view master, const VaultKdfParams& p,
                                                       const std::array<std::uint8_t, kSaltLen>& salt) {
  std::array<std::uint8_t, 32> key{};
  const int rc = argon2id_hash_raw(p.t_cost, p.m_cost_kib, p.parallelism, master.data(), master.size(), salt.data(),
                                   salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return std::nullopt;
  return key;
}

bool params_acceptable(const VaultKdfParams& p) {
  return p.t_cost >= 1 && p.t_cost <= kMaxTimeCost && p.parallelism >= 1 && p.parallelism <= kMaxParallelism &&
         p.m_cost_kib >= 8 * p.parallelism && p.m_cost_kib <= kMaxMemoryKib;
}

// Writes the whole file through its ".tmp" sibling at 0600 and renames it into place.
std::expected<void, std::error_code> write_private_file(const fs::path& target, std::string_view data) {
  const fs::path tmp = base::tmp_sibling(target);
  auto opened = base::open_replacement(tmp, target, 0600);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  std::error_code ec;
  if (::fchmod(fd, 0600) != 0) ec = std::error_code(errno, std::generic_category());
  for (std::size_t off = 0; !ec && off < data.size();) {
    const ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      ec = std::error_code(errno, std::generic_category());
      break;
    }
    off += static_cast<std::size_t>(w);
  }
  if (!ec && ::fsync(fd) != 0) ec = std::error_code(errno, std::generic_category());
  ::close(fd);
  if (!ec && ::rename(tmp.c_str(), target.c_str()) != 0) ec = std::error_code(errno, std::generic_category());
  if (ec) {
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  base::sync_directory(target.parent_path());
  return {};
}

std::array<std::uint8_t, 32> machine_key(std::string_view machine_id) {
  std::string material = "kestovan keyring v1";
  material.push_back('\0');
  material += machine_id;
  return base::sha256(material);
}

}  // namespace

CredentialVault::CredentialVault(fs::path path) : path_(std::move(path)) {}
CredentialVault::~CredentialVault() { clear_locked(); }

bool CredentialVault::exists() const {
  std::error_code ec;
  return fs::exists(path_, ec);
}

void CredentialVault::clear_locked() {
  wipe_bytes(key_.data(), key_.size());
  for (auto& [name, value] : entries_) detail::wipe(value);
  entries_.clear();
  unlocked_ = false;
}

std::expected<void, ExtensionError> CredentialVault::init(std::string_view master_key, VaultKdfParams params) {
  if (master_key.empty()) return std::unexpected(ExtensionError::vault("empty master key"));
  if (!params_acceptable(params))
    return std::unexpected(ExtensionError::vault("unsupported key derivation parameters"));
  std::lock_guard lock(mutex_);
  if (exists()) return std::unexpected(ExtensionError::vault("vault already exists at " + path_.string()));
  std::array<std::uint8_t, kSaltLen> salt{};
  if (!random_bytes(salt)) return std::unexpected(ExtensionError::vault("random generator failed"));
  auto key = derive_key(master_key, params, salt);
  if (!key) return std::unexpected(ExtensionError::vault("key derivation failed"));
  clear_locked();
  key_ = *key;
  wipe_bytes(key->data(), key->size());
  params_ = params;
  salt_ = salt;
  if (auto w = write_locked(entries_); !w) {
    clear_locked();
    return w;
  }
  unlocked_ = true;
  return {};
}

std::expected<void, ExtensionError> CredentialVault::unlock(std::string_view master_key) {
  auto data = base::read_file(path_);
  if (!data)
    return std::unexpected(ExtensionError::vault("cannot read " + path_.string() + ": " + data.error().message()));
  const std::string_view file = *data;
  if (file.size() < kVaultHeaderLen + kTagLen || !file.starts_with(kVaultMagic) || file[8] != 1)
    return std::unexpected(ExtensionError::vault("not a vault file (or an unknown version)"));
  VaultKdfParams params{get_u32(file, 9), get_u32(file, 13), get_u32(file, 17)};
  if (!params_acceptable(params))
    return std::unexpected(ExtensionError::vault("unsupported key derivation parameters"));
  std::array<std::uint8_t, kSaltLen> salt{};
  std::memcpy(salt.data(), file.data() + 21, kSaltLen);
  const auto* nonce = reinterpret_cast<const std::uint8_t*>(file.data() + 21 + kSaltLen);
  auto key = derive_key(master_key, params, salt);
  if (!key) return std::unexpected(ExtensionError::vault("key derivation failed"));
  auto plain = open_sealed(*key, nonce, file.substr(0, kVaultHeaderLen), file.substr(kVaultHeaderLen));
  if (!plain) {
    wipe_bytes(key->data(), key->size());
    return std::unexpected(ExtensionError::vault("decryption failed: wrong key or damaged vault file"));
  }
  Entries entries;
  nlohmann::json doc = nlohmann::json::parse(*plain, nullptr, false);
  detail::wipe(*plain);
  if (!doc.is_object() || !doc.contains("entries") || !doc["entries"].is_object()) {
    wipe_bytes(key->data(), key->size());
    return std::unexpected(ExtensionError::vault("vault content is not readable"));
  }
  for (auto& [name, value] : doc["entries"].items()) {
    if (!value.is_string()) continue;
    std::string& v = value.get_ref<std::string&>();
    entries.emplace(name, v);
    detail::wipe(v);
  }
  std::lock_guard lock(mutex_);
  clear_locked();
  key_ = *key;
  wipe_bytes(key->data(), key->size());
  params_ = params;
  salt_ = salt;
  entries_ = std::move(entries);
  unlocked_ = true;
  return {};
}

void CredentialVault::lock() {
  std::lock_guard lock(mutex_);
  clear_locked();
}

std::size_t CredentialVault::len() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<std::string> CredentialVault::list_keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [name, value] : entries_) out.push_back(name);
  return out;
}

bool CredentialVault::is_unlocked() const {
  std::lock_guard lock(mutex_);
  return unlocked_;
}

std::optional<std::string> CredentialVault::get(std::string_view name) const {
  std::lock_guard lock(mutex_);
  if (!unlocked_) return std::nullopt;
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, std::string> CredentialVault::set(std::string_view name, std::string value) {
  std::lock_guard lock(mutex_);
  if (!unlocked_) {
    detail::wipe(value);
    return std::unexpected(std::string(kVaultLockedError));
  }
  Entries next = entries_;
  next.insert_or_assign(std::string(name), std::move(value));
  return commit_locked(std::move(next));
}

std::expected<void, std::string> CredentialVault::remove(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (!unlocked_) return std::unexpected(std::string(kVaultLockedError));
  auto it = entries_.find(name);
  if (it == entries_.end()) return {};
  Entries next = entries_;
  next.erase(std::string(name));
  return commit_locked(std::move(next));
}

// The file first: the entries change only once it holds them.
std::expected<void, std::string> CredentialVault::commit_locked(Entries next) {
  auto written = write_locked(next);
  if (!written) {
    for (auto& [n, v] : next) detail::wipe(v);
    return std::unexpected(written.error().to_string());
  }
  for (auto& [n, v] : entries_) detail::wipe(v);
  entries_ = std::move(next);
  return {};
}

std::expected<void, ExtensionError> CredentialVault::write_locked(const Entries& entries) const {
  std::string header(kVaultMagic);
  header.push_back('\x01');
  put_u32(header, params_.t_cost);
  put_u32(header, params_.m_cost_kib);
  put_u32(header, params_.parallelism);
  header.append(reinterpret_cast<const char*>(salt_.data()), salt_.size());
  std::array<std::uint8_t, kNonceLen> nonce{};
  if (!random_bytes(nonce)) return std::unexpected(ExtensionError::vault("random generator failed"));
  header.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());

  nlohmann::json doc = {{"entries", nlohmann::json::object()}};
  for (const auto& [name, value] : entries) doc["entries"][name] = value;
  std::string plain = doc.dump();
  for (auto& [name, value] : doc["entries"].items()) detail::wipe(value.get_ref<std::string&>());
  auto sealed = seal(key_, nonce.data(), header, plain);
  detail::wipe(plain);
  if (!sealed) return std::unexpected(ExtensionError::vault("encryption failed"));
  std::error_code ec;
  if (path_.has_parent_path()) fs::create_directories(path_.parent_path(), ec);
  if (auto w = write_private_file(path_, header + *sealed); !w)
    return std::unexpected(ExtensionError::vault("cannot write " + path_.string() + ": " + w.error().message()));
  return {};
}

std::optional<std::string> read_machine_id() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    std::string line;
    if (in && std::getline(in, line)) {
      auto trimmed = base::utf8::trim(line);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::nullopt;
}

std::expected<std::string, ExtensionError> create_keyring(const fs::path& path, std::string_view machine_id) {
  std::error_code ec;
  if (fs::exists(path, ec)) return std::unexpected(ExtensionError::vault("keyring already exists"));
  std::array<std::uint8_t, 32> master{};
  std::array<std::uint8_t, kNonceLen> nonce{};
  if (!random_bytes(master) || !random_bytes(nonce))
    return std::unexpected(ExtensionError::vault("random generator failed"));
  std::string hex;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::uint8_t b : master) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  wipe_bytes(master.data(), master.size());
  std::string header(kKeyringMagic);
  header.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  auto key = machine_key(machine_id);
  auto sealed = seal(key, nonce.data(), header, hex);
  wipe_bytes(key.data(), key.size());
  if (!sealed) {
    detail::wipe(hex);
    return std::unexpected(ExtensionError::vault("encryption failed"));
  }
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (auto w = write_private_file(path, header + *sealed); !w) {
    detail::wipe(hex);
    return std::unexpected(ExtensionError::vault("cannot write keyring: " + w.error().message()));
  }
  return hex;
}

std::expected<std::string, ExtensionError> read_keyring(const fs::path& path, std::string_view machine_id) {
  auto data = base::read_file(path);
  if (!data) return std::unexpected(ExtensionError::vault("cannot read keyring: " + data.error().message()));
  const std::string_view file = *data;
  if (file.size() < kKeyringHeaderLen + kTagLen || !file.starts_with(kKeyringMagic))
    return std::unexpected(ExtensionError::vault("not a keyring file"));
  auto key = machine_key(machine_id);
  auto plain = open_sealed(key, reinterpret_cast<const std::uint8_t*>(file.data() + 8),
                           file.substr(0, kKeyringHeaderLen), file.substr(kKeyringHeaderLen));
  wipe_bytes(key.data(), key.size());
  if (!plain) return std::unexpected(ExtensionError::vault("keyring belongs to another machine or is damaged"));
  return std::move(*plain);
}

std::expected<std::pair<std::string, std::string>, ExtensionError> resolve_master_key(const fs::path& vault_dir) {
  if (auto env = types::process_env(std::string(kVaultKeyEnv)); env && !base::utf8::trim(*env).empty())
    return std::pair{std::move(*env), std::string("env")};
  const fs::path keyring = vault_dir / kKeyringFileName;
  std::error_code ec;
  if (!fs::exists(keyring, ec))
    return std::unexpected(ExtensionError::vault("no master key: set DUSKWELL_VAULT_KEY or create a keyring"));
  auto machine = read_machine_id();
  if (!machine) return std::unexpected(ExtensionError::vault("no machine id to open the keyring with"));
  auto master = read_keyring(keyring, *machine);
  if (!master) return std::unexpected(master.error());
  return std::pair{std::move(*master), std::string("keyring")};
}

std::expected<void, ExtensionError> unlock_vault(CredentialVault& vault) {
  auto master = resolve_master_key(vault.path().parent_path());
  if (!master) return std::unexpected(master.error());
  auto opened = vault.unlock(master->first);
  detail::wipe(master->first);
  return opened;
}

}  // namespace kestovan::extensions
