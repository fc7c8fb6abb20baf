// The live routing rules that pick the agent answering a chat message, most specific first.

#include <algorithm>

#include "kestovan/kernel/kernel.hpp"

namespace kestovan::kernel {

namespace {

int specificity(const types::BindingMatchRule& r) {
  return (r.peer_id ? 8 : 0) + (r.guild_id ? 4 : 0) + (r.roles.empty() ? 0 : 2) + (r.account_id ? 2 : 0) +
         (r.channel ? 1 : 0);
}

}  // namespace

void DuskwellKernel::add_binding(types::AgentBinding binding) {
  std::lock_guard lock(bindings_mutex_);
  bindings_.push_back(std::move(binding));
  std::stable_sort(bindings_.begin(), bindings_.end(), [](const types::AgentBinding& a, const types::AgentBinding& b) {
    return specificity(a.match_rule) > specificity(b.match_rule);
  });
}

std::optional<types::AgentBinding> DuskwellKernel::remove_binding(std::size_t position) {
  std::lock_guard lock(bindings_mutex_);
  if (position >= bindings_.size()) return std::nullopt;
  auto removed = std::move(bindings_[position]);
  bindings_.erase(bindings_.begin() + static_cast<std::ptrdiff_t>(position));
  return removed;
}

}  // namespace kestovan::kernel
