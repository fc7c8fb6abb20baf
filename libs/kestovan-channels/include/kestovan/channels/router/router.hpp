#pragma once
// Which agent answers a chat message: configured bindings (most specific first), then the
// agent the user picked, then the channel's default agent, then the system default. Also
// the broadcast routes that fan a sender's messages out to several agents. Shared by every
// dispatch task; all operations are safe from any thread and none fails.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovan/base/sharded_map.hpp"
#include "kestovan/channels/types/message.hpp"
#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/config/channels.hpp"

namespace kestovan::channels {

class ChannelBridgeHandle;

// What one binding rule is matched against. `resolve` fills only the channel and the peer.
struct BindingContext {
  std::string channel;
  std::optional<std::string> account_id;
  std::string peer_id;
  std::optional<std::string> guild_id;
  std::vector<std::string> roles;
};

// 8 for a peer, 4 for a guild, 2 for roles, 2 for an account, 1 for a channel.
int binding_specificity(const types::BindingMatchRule& rule);
bool binding_matches(const types::BindingMatchRule& rule, const BindingContext& ctx);

class AgentRouter {
 public:
  // Replaces the bindings, sorted most specific first (equals keep their configured order).
  void load_bindings(const std::vector<types::AgentBinding>& bindings);
  void load_broadcast(types::BroadcastConfig broadcast);
  void register_agent(std::string name, types::AgentId id);
  void set_default(types::AgentId id);
  // `key` is a sender's platform id (or an internal user id).
  void set_user_default(std::string key, types::AgentId id);
  // `key` is the channel's display name (its default key).
  void set_channel_default_with_name(std::string key, types::AgentId id, std::string name);
  std::optional<std::string> channel_default_name(const std::string& key) const;

  std::optional<types::AgentId> resolve(const ChannelType& channel, std::string_view peer_id,
                                        std::optional<std::string_view> user_key) const;

  bool has_broadcast(const std::string& peer_id) const;
  // The route's agent names in configured order, each with its id when the name is known.
  std::vector<std::pair<std::string, std::optional<types::AgentId>>> resolve_broadcast(const std::string& peer_id) const;
  types::BroadcastStrategy broadcast_strategy() const;

  // Repairs a channel default after it stopped working.
  void replace_channel_default(const std::string& key, types::AgentId id);

 private:
  base::ShardedMap<std::string, types::AgentId> user_defaults_;
  base::ShardedMap<std::string, types::AgentId> channel_defaults_;
  base::ShardedMap<std::string, std::string> channel_default_names_;
  base::ShardedMap<std::string, types::AgentId> agent_name_cache_;
  mutable std::mutex bindings_mu_;
  std::vector<types::AgentBinding> bindings_;
  mutable std::mutex broadcast_mu_;
  types::BroadcastConfig broadcast_;
  mutable std::mutex default_mu_;
  std::optional<types::AgentId> system_default_agent_;
};

// When `error` says the agent is gone, looks the channel's default agent up again by its
// configured name and, when found, stores and returns its new id.
boost::asio::awaitable<std::optional<types::AgentId>> try_reresolution(std::string error, std::string channel_default_key,
                                                                       std::shared_ptr<ChannelBridgeHandle> handle,
                                                                       std::shared_ptr<AgentRouter> router);

}  // namespace kestovan::channels
