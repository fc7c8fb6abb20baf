#include "kestovan/runtime/context/hooks.hpp"

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/utf8.hpp"
#include "kestovan/runtime/env.hpp"
#include "runtime_log.hpp"

namespace kestovan::runtime::context {

void HookRegistry::add(types::HookEvent event, std::shared_ptr<HookHandler> handler) {
  handlers_.upsert(event, [&](std::vector<std::shared_ptr<HookHandler>>& list) { list.push_back(std::move(handler)); });
}

std::expected<void, std::string> HookRegistry::fire(const HookContext& context) const {
  // Handlers run on a copy of the list, outside the map's lock: one may register another.
  auto handlers = handlers_.get(context.event);
  if (!handlers) return {};
  for (const auto& handler : *handlers) {
    auto r = handler->on_event(context);
    if (r) continue;
    if (context.event == types::HookEvent::BeforeToolCall) return std::unexpected(r.error());
    log()->warn("Hook handler returned error (non-blocking) event={} agent={} error={}",
                types::debug_name(context.event), context.agent_name, r.error());
  }
  return {};
}

bool env_switch_on(const char* name) {
  auto raw = env_var(name);
  if (!raw) return false;
  const std::string v = base::ascii_lower(base::utf8::trim(*raw));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

namespace loop_recovery_seeds {
bool seeding_disabled_via_env() { return env_switch_on("KESTOVAN_DISABLE_LOOP_RECOVERY_SEEDS"); }
}  // namespace loop_recovery_seeds

}  // namespace kestovan::runtime::context
