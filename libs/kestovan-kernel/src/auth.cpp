#include "kestovan/kernel/auth.hpp"

#include <fmt/format.h>

#include <mutex>

#include "kernel_log.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::kernel {

namespace {

constexpr std::array<std::string_view, 8> kActionNames = {"ChatWithAgent", "SpawnAgent",   "KillAgent", "InstallSkill",
                                                          "ViewConfig",    "ModifyConfig", "ViewUsage", "ManageUsers"};
constexpr std::array<UserRole, 8> kRequiredRoles = {UserRole::User, UserRole::Admin, UserRole::Admin, UserRole::Admin,
                                                    UserRole::User, UserRole::Owner, UserRole::Admin, UserRole::Owner};

std::string channel_key(std::string_view channel, std::string_view platform_user_id) {
  std::string key(channel);
  key.push_back(':');
  key.append(platform_user_id);
  return key;
}

}  // namespace

std::optional<UserRole> parse_user_role(std::string_view text) {
  if (text.empty()) return UserRole::User;
  return base::enum_from_string<UserRole>(base::utf8::to_lower(text));
}

std::string_view to_string(UserRole role) { return base::enum_to_string(role); }
std::string_view to_string(AuthAction action) { return kActionNames[static_cast<std::size_t>(action)]; }
UserRole required_role(AuthAction action) { return kRequiredRoles[static_cast<std::size_t>(action)]; }

AuthManager::AuthManager(const std::vector<types::UserConfig>& users) {
  auto log = kernel_log();
  for (const auto& u : users) {
    const types::UserId id = types::UserId::generate();
    UserRole role = UserRole::Viewer;
    if (auto parsed = parse_user_role(u.role)) {
      role = *parsed;
    } else {
      log->warn("Unknown user role, treating as viewer user={} role={}", u.name, base::utf8::debug_quoted(u.role));
    }
    users_.insert_or_assign(id, UserIdentity{u.name, role});
    for (const auto& [channel, platform_id] : u.channel_bindings)
      channel_index_.insert_or_assign(channel_key(channel, platform_id), id);
    log->info("Registered user user={} role={} bindings={}", u.name, to_string(role), u.channel_bindings.size());
  }
}

std::size_t AuthManager::user_count() const {
  std::shared_lock lock(mutex_);
  return users_.size();
}

std::optional<types::UserId> AuthManager::identify(std::string_view channel, std::string_view platform_user_id) const {
  std::shared_lock lock(mutex_);
  auto it = channel_index_.find(channel_key(channel, platform_user_id));
  if (it == channel_index_.end()) return std::nullopt;
  return it->second;
}

std::optional<UserIdentity> AuthManager::user(const types::UserId& id) const {
  std::shared_lock lock(mutex_);
  auto it = users_.find(id);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

KernelResult<void> AuthManager::authorize(const types::UserId& id, AuthAction action) const {
  std::shared_lock lock(mutex_);
  auto it = users_.find(id);
  if (it == users_.end()) return std::unexpected(types::DuskwellError::AuthDenied("Unknown user"));
  const UserIdentity& who = it->second;
  const UserRole needed = required_role(action);
  if (who.role < needed)
    return std::unexpected(types::DuskwellError::AuthDenied(
        fmt::format("User '{}' (role: {}) lacks permission for {} (requires: {})", who.name, to_string(who.role),
                    to_string(action), to_string(needed))));
  return {};
}

}  // namespace kestovan::kernel
