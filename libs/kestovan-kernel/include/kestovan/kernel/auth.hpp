#pragma once
// Users and roles: a small role-based access control over the people who talk to agents
// through chat platforms. The configured users are loaded once at boot; a sender is known
// by the channel name and their id on that platform; an action is allowed when the user's
// role ranks at least as high as the role the action requires.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestovan/base/record.hpp"
#include "kestovan/kernel/error.hpp"
#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/config/kernel_config.hpp"

namespace kestovan::kernel {

// Ordered from least to most privileged.
enum class UserRole : std::uint8_t { Viewer, User, Admin, Owner };

enum class AuthAction : std::uint8_t {
  ChatWithAgent,
  SpawnAgent,
  KillAgent,
  InstallSkill,
  ViewConfig,
  ModifyConfig,
  ViewUsage,
  ManageUsers,
};

// The role a role text names: one of the four words in any letter case; the empty text
// (no role given) is User. Anything else is none.
std::optional<UserRole> parse_user_role(std::string_view text);
std::string_view to_string(UserRole role);
// The variant name as the denial message shows it ("ChatWithAgent").
std::string_view to_string(AuthAction action);
UserRole required_role(AuthAction action);

struct UserIdentity {
  std::string name;
  UserRole role = UserRole::User;
  friend bool operator==(const UserIdentity&, const UserIdentity&) = default;
};

class AuthManager {
 public:
  // Gives every user a fresh id. A role text outside the four words is a typo that must not
  // grant more than intended: the user becomes a viewer and a warning names user and text.
  explicit AuthManager(const std::vector<types::UserConfig>& users);

  std::size_t user_count() const;
  std::optional<types::UserId> identify(std::string_view channel, std::string_view platform_user_id) const;
  std::optional<UserIdentity> user(const types::UserId& id) const;
  // "Auth denied: Unknown user", or "Auth denied: User '{}' (role: {}) lacks permission for
  // {} (requires: {})".
  KernelResult<void> authorize(const types::UserId& id, AuthAction action) const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<types::UserId, UserIdentity> users_;
  std::unordered_map<std::string, types::UserId> channel_index_;  // "<channel>:<platform id>"
};

}  // namespace kestovan::kernel

template <>
struct kestovan::base::EnumNames<kestovan::kernel::UserRole> {
  using E = kestovan::kernel::UserRole;
  static constexpr std::array<EnumName<E>, 4> names = {
      {{E::Viewer, "viewer"}, {E::User, "user"}, {E::Admin, "admin"}, {E::Owner, "owner"}}};
};
