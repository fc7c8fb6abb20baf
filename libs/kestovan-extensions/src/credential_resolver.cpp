#include "kestovan/extensions/credential_resolver.hpp"

#include <fstream>

#include "kestovan/base/utf8.hpp"
#include "kestovan/extensions/credential_vault.hpp"
#include "kestovan/types/config/kernel_config.hpp"
#include "wipe.hpp"

namespace kestovan::extensions {

namespace {

bool blank(std::string_view value) { return base::utf8::trim(value).empty(); }

std::string_view unquoted(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

}  // namespace

CredentialResolver::CredentialResolver(std::shared_ptr<CredentialVault> vault, Dotenv dotenv)
    : vault_(std::move(vault)), dotenv_(std::move(dotenv)) {}

CredentialResolver::~CredentialResolver() {
  for (auto& [name, value] : dotenv_) detail::wipe(value);
}

CredentialResolver& CredentialResolver::operator=(CredentialResolver&& other) noexcept {
  if (this == &other) return *this;
  for (auto& [name, value] : dotenv_) detail::wipe(value);
  vault_ = std::move(other.vault_);
  dotenv_ = std::move(other.dotenv_);
  return *this;
}

CredentialResolver::Dotenv CredentialResolver::read_dotenv(const std::filesystem::path& path) {
  Dotenv out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  for (std::string line; std::getline(in, line);) {
    std::string_view text = base::utf8::trim(line);
    if (text.empty() || text.front() == '#') continue;
    if (text.starts_with("export ")) text = base::utf8::trim(text.substr(7));
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = base::utf8::trim(text.substr(0, eq));
    if (key.empty()) continue;
    out.insert_or_assign(std::string(key), std::string(unquoted(base::utf8::trim(text.substr(eq + 1)))));
    detail::wipe(line);
  }
  return out;
}

std::optional<std::string> CredentialResolver::resolve(std::string_view name) const {
  if (name.empty()) return std::nullopt;
  if (vault_ && vault_->is_unlocked()) {
    if (auto value = vault_->get(name)) return value;
  }
  if (auto it = dotenv_.find(name); it != dotenv_.end()) return it->second;
  return types::process_env(std::string(name));
}

std::optional<std::string_view> CredentialResolver::first_resolution_layer(std::string_view name) const {
  if (name.empty()) return std::nullopt;
  if (vault_ && vault_->is_unlocked()) {
    auto value = vault_->get(name);
    const bool present = value && !blank(*value);
    if (value) detail::wipe(*value);
    if (present) return "vault";
  }
  if (auto it = dotenv_.find(name); it != dotenv_.end() && !blank(it->second)) return "dotenv";
  auto value = types::process_env(std::string(name));
  const bool present = value && !blank(*value);
  if (value) detail::wipe(*value);
  if (present) return "process_env";
  return std::nullopt;
}

std::expected<void, std::string> CredentialResolver::store_in_vault(std::string_view name, std::string value) {
  if (!vault_) {
    detail::wipe(value);
    return std::unexpected(std::string(kNoVaultError));
  }
  return vault_->set(name, std::move(value));
}

std::expected<void, std::string> CredentialResolver::remove(std::string_view name) {
  std::expected<void, std::string> vault_result =
      vault_ ? vault_->remove(name) : std::unexpected(std::string(kNoVaultError));
  if (auto it = dotenv_.find(name); it != dotenv_.end()) {
    detail::wipe(it->second);
    dotenv_.erase(it);
  }
  return vault_result;
}

}  // namespace kestovan::extensions
