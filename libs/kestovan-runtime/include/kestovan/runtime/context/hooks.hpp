#pragma once
// Turn hooks: handlers registered per event observe the agent loop; an error before a tool
// call vetoes that call.

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kestovan/base/sharded_map.hpp"
#include "kestovan/types/agent_state.hpp"

namespace kestovan::runtime::context {

struct HookContext {
  nlohmann::json data = nlohmann::json::object();
  std::string agent_name;
  std::string agent_id;
  types::HookEvent event = types::HookEvent::BeforeToolCall;
};

class HookHandler {
 public:
  virtual ~HookHandler() = default;
  virtual std::expected<void, std::string> on_event(const HookContext& context) = 0;
};

class HookRegistry {
 public:
  void add(types::HookEvent event, std::shared_ptr<HookHandler> handler);
  std::expected<void, std::string> fire(const HookContext& context) const;

 private:
  base::ShardedMap<types::HookEvent, std::vector<std::shared_ptr<HookHandler>>> handlers_;
};

namespace loop_recovery_seeds {
// KESTOVAN_DISABLE_LOOP_RECOVERY_SEEDS is "1", "true", "yes" or "on".
bool seeding_disabled_via_env();
}  // namespace loop_recovery_seeds

// True for "1", "true", "yes", "on" after trimming and ASCII lower-casing; false when unset
// or not valid UTF-8.
bool env_switch_on(const char* name);

}  // namespace kestovan::runtime::context
