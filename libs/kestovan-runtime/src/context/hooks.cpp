#include "kestovan/runtime/context/hooks.hpp"

#include <cstdlib>
#include <mutex>

#include "kestovan/base/log.hpp"
#include "kestovan/base/utf8.hpp"

namespace kestovan::runtime::context {

void HookRegistry::add(types::HookEvent event, std::shared_ptr<HookHandler> handler) {
  Entry* entry;
  {
    std::unique_lock lock(map_mutex_);
    auto& slot = entries_[event];
    if (!slot) slot = std::make_unique<Entry>();
    entry = slot.get();
  }
  std::unique_lock lock(entry->mutex);
  entry->handlers.push_back(std::move(handler));
}

std::expected<void, std::string> HookRegistry::fire(const HookContext& context) const {
  const Entry* entry = nullptr;
  {
    std::shared_lock lock(map_mutex_);
    auto it = entries_.find(context.event);
    if (it == entries_.end()) return {};
    entry = it->second.get();
  }
  std::shared_lock lock(entry->mutex);
  for (const auto& handler : entry->handlers) {
    auto r = handler->on_event(context);
    if (r) continue;
    if (context.event == types::HookEvent::BeforeToolCall) return std::unexpected(r.error());
    base::logger("runtime")->warn("Hook handler returned error (non-blocking) event={} agent={} error={}",
                                  types::debug_name(context.event), context.agent_name, r.error());
  }
  return {};
}

bool env_switch_on(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw || !base::utf8::is_valid(raw)) return false;
  std::string v(base::utf8::trim(raw));
  for (auto& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

namespace loop_recovery_seeds {
bool seeding_disabled_via_env() { return env_switch_on("KESTOVAN_DISABLE_LOOP_RECOVERY_SEEDS"); }
}  // namespace loop_recovery_seeds

}  // namespace kestovan::runtime::context
