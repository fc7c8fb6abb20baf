#include "kestovan/channels/router/router.hpp"

#include <algorithm>

#include "channels_log.hpp"
#include "kestovan/base/ascii.hpp"
#include "kestovan/channels/bridge/handle.hpp"

namespace kestovan::channels {

int binding_specificity(const types::BindingMatchRule& rule) {
  int s = 0;
  if (rule.peer_id) s += 8;
  if (rule.guild_id) s += 4;
  if (!rule.roles.empty()) s += 2;
  if (rule.account_id) s += 2;
  if (rule.channel) s += 1;
  return s;
}

bool binding_matches(const types::BindingMatchRule& rule, const BindingContext& ctx) {
  if (rule.channel && *rule.channel != ctx.channel) return false;
  if (rule.account_id && ctx.account_id != rule.account_id) return false;
  if (rule.peer_id && *rule.peer_id != ctx.peer_id) return false;
  if (rule.guild_id && ctx.guild_id != rule.guild_id) return false;
  if (!rule.roles.empty()) {
    // Any one of the rule's roles admits.
    const bool any = std::ranges::any_of(rule.roles, [&](const std::string& r) {
      return std::ranges::find(ctx.roles, r) != ctx.roles.end();
    });
    if (!any) return false;
  }
  return true;
}

void AgentRouter::load_bindings(const std::vector<types::AgentBinding>& bindings) {
  std::vector<types::AgentBinding> sorted = bindings;
  std::ranges::stable_sort(sorted, [](const types::AgentBinding& a, const types::AgentBinding& b) {
    return binding_specificity(a.match_rule) > binding_specificity(b.match_rule);
  });
  std::lock_guard lock(bindings_mu_);
  bindings_ = std::move(sorted);
}

void AgentRouter::load_broadcast(types::BroadcastConfig broadcast) {
  std::lock_guard lock(broadcast_mu_);
  broadcast_ = std::move(broadcast);
}

void AgentRouter::register_agent(std::string name, types::AgentId id) {
  agent_name_cache_.insert_or_assign(std::move(name), id);
}

void AgentRouter::set_default(types::AgentId id) {
  std::lock_guard lock(default_mu_);
  system_default_agent_ = id;
}

void AgentRouter::set_user_default(std::string key, types::AgentId id) {
  user_defaults_.insert_or_assign(std::move(key), id);
}

void AgentRouter::set_channel_default_with_name(std::string key, types::AgentId id, std::string name) {
  channel_defaults_.insert_or_assign(key, id);
  channel_default_names_.insert_or_assign(std::move(key), std::move(name));
}

void AgentRouter::replace_channel_default(const std::string& key, types::AgentId id) {
  channel_defaults_.insert_or_assign(key, id);
}

std::optional<std::string> AgentRouter::channel_default_name(const std::string& key) const {
  return channel_default_names_.get(key);
}

std::optional<types::AgentId> AgentRouter::resolve(const ChannelType& channel, std::string_view peer_id,
                                                   std::optional<std::string_view> user_key) const {
  BindingContext ctx{.channel = channel_key(channel), .peer_id = std::string(peer_id)};
  {
    std::lock_guard lock(bindings_mu_);
    for (const auto& b : bindings_) {
      if (!binding_matches(b.match_rule, ctx)) continue;
      if (auto id = agent_name_cache_.get(b.agent)) return id;
      log()->warn("Binding matched but agent not found in cache agent={}", b.agent);
    }
  }
  if (user_key) {
    if (auto id = user_defaults_.get(std::string(*user_key))) return id;
  }
  if (auto id = user_defaults_.get(ctx.peer_id)) return id;
  if (auto id = channel_defaults_.get(display_name(channel))) return id;
  std::lock_guard lock(default_mu_);
  return system_default_agent_;
}

bool AgentRouter::has_broadcast(const std::string& peer_id) const {
  std::lock_guard lock(broadcast_mu_);
  return broadcast_.routes.contains(peer_id);
}

std::vector<std::pair<std::string, std::optional<types::AgentId>>> AgentRouter::resolve_broadcast(
    const std::string& peer_id) const {
  std::vector<std::string> names;
  {
    std::lock_guard lock(broadcast_mu_);
    auto it = broadcast_.routes.find(peer_id);
    if (it == broadcast_.routes.end()) return {};
    names = it->second;
  }
  std::vector<std::pair<std::string, std::optional<types::AgentId>>> out;
  out.reserve(names.size());
  for (auto& n : names) {
    auto id = agent_name_cache_.get(n);
    out.emplace_back(std::move(n), id);
  }
  return out;
}

types::BroadcastStrategy AgentRouter::broadcast_strategy() const {
  std::lock_guard lock(broadcast_mu_);
  return broadcast_.strategy;
}

boost::asio::awaitable<std::optional<types::AgentId>> try_reresolution(std::string error, std::string channel_default_key,
                                                                       std::shared_ptr<ChannelBridgeHandle> handle,
                                                                       std::shared_ptr<AgentRouter> router) {
  if (base::ascii_lower(error).find("agent not found") == std::string::npos) co_return std::nullopt;
  auto name = router->channel_default_name(channel_default_key);
  if (!name) co_return std::nullopt;
  log()->info("Agent not found \xE2\x80\x94 attempting re-resolution by name channel={} agent_name={}",
              channel_default_key, *name);
  auto found = co_await handle->find_agent_by_name(*name);
  if (found && *found) {
    router->replace_channel_default(channel_default_key, **found);
    log()->info("Re-resolved agent successfully channel={} agent_name={} new_id={}", channel_default_key, *name,
                **found);
    co_return **found;
  }
  log()->warn("Re-resolution failed \xE2\x80\x94 agent not found by name channel={} agent_name={}",
              channel_default_key, *name);
  co_return std::nullopt;
}

}  // namespace kestovan::channels
