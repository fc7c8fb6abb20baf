#pragma once
// Event triggers: an agent asks to be woken by kernel events that match a pattern. `evaluate`
// sees every event the kernel publishes (before the bus does) and answers one dispatch per
// matching trigger: the agent, the prompt with "{{event}}" filled in, and a wake context.
// Triggers live in memory only.
//
//   TriggerEngine engine;
//   auto id = engine.register_trigger(agent, TriggerPattern::content_match("deploy"), "Saw: {{event}}", 0);
//   for (auto& d : engine.evaluate(event, std::nullopt)) ...   // one turn per dispatch

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kestovan/kernel/kernel_services.hpp"
#include "kestovan/types/event.hpp"

namespace kestovan::kernel {

struct TriggerPattern {
  struct Lifecycle {};
  struct AgentSpawned {
    std::string name_pattern;
  };
  struct AgentTerminated {};
  struct System {};
  struct SystemKeyword {
    std::string keyword;
  };
  struct MemoryUpdate {};
  struct MemoryKeyPattern {
    std::string key_pattern;
  };
  struct All {};
  struct ContentMatch {
    std::string substring;
  };
  struct OrchestrationTrace {
    std::vector<std::string> event_types;
    std::optional<std::string> trace_id_substring;
    std::optional<types::AgentId> orchestrator_id;
  };
  using Variant = std::variant<Lifecycle, AgentSpawned, AgentTerminated, System, SystemKeyword, MemoryUpdate,
                               MemoryKeyPattern, All, ContentMatch, OrchestrationTrace>;
  Variant value;

  // "lifecycle", "agent_spawned", ...: the JSON name of the kind.
  std::string_view kind() const;
  // Bare strings for kinds without data, {"kind": {fields}} for the others.
  nlohmann::json to_json() const;
  static std::expected<TriggerPattern, std::string> from_json(const nlohmann::json& j);
  // The variant's name followed by its fields ("AgentSpawned {name_pattern: \"coder\"}"), as
  // listings show a pattern.
  std::string debug_text() const;
  // A proactive condition text ("all", "event:system", "memory:key"); none, with a warning, for
  // a text that is none of these.
  static std::optional<TriggerPattern> parse_condition(std::string_view condition);
};

struct Trigger {
  base::Uuid id;
  types::AgentId agent_id;
  TriggerPattern pattern;
  std::string prompt_template;
  bool enabled = true;
  std::uint64_t fire_count = 0;
  std::uint64_t max_fires = 0;  // 0: no limit
  base::Timestamp created_at;

  nlohmann::json to_json() const;
  static std::expected<Trigger, std::string> from_json(const nlohmann::json& j);
};

// The one-line description of an event that prompts and content patterns see.
std::string describe_event(const types::Event& event);
// True when the pattern admits the event with that description.
bool pattern_matches(const TriggerPattern& pattern, const types::Event& event, std::string_view description);

// Wake levels: a turn a trigger wakes carries its level in the context's "trigger_wake_level";
// events its agent causes while it runs fire one level higher, and nothing fires past
// kMaxWakeLevel, so two agents (or one) waking each other stop after a few rounds.
inline constexpr std::int64_t kMaxWakeLevel = 3;
inline constexpr std::size_t kMaxDispatchesInFlight = 64;

class LiveTriggerEngine final : public TriggerEngine {
 public:
  // A woken turn of the agent at `level` begins or ends.
  void wake_begins(const types::AgentId& agent, std::int64_t level);
  void wake_ends(const types::AgentId& agent, std::int64_t level);
  // Takes one of the bounded dispatch slots; false when all are taken.
  bool take_dispatch_slot();
  void release_dispatch_slot();

  base::Uuid register_trigger(const types::AgentId& agent, TriggerPattern pattern, std::string prompt_template,
                              std::uint64_t max_fires);
  bool remove(const base::Uuid& id);
  // Switches one trigger on or off, nothing else of it; false when there is no such trigger.
  bool set_enabled(const base::Uuid& id, bool enabled);
  std::vector<Trigger> list_agent_triggers(const types::AgentId& agent) const;
  std::vector<Trigger> list_all() const;

  std::vector<TriggerDispatch> evaluate(const types::Event& event,
                                        std::optional<std::uint64_t> default_budget_ms) override;
  bool register_condition(const types::AgentId& agent, std::string_view condition, std::string prompt) override;
  std::size_t remove_agent_triggers(const types::AgentId& agent) override;
  std::size_t reassign_agent_triggers(const types::AgentId& from, const types::AgentId& to) override;
  std::vector<nlohmann::json> take_agent_triggers(const types::AgentId& agent) override;
  std::size_t restore_triggers(const types::AgentId& agent, std::vector<nlohmann::json> triggers) override;
  std::vector<Trigger> list_all_triggers() const override { return list_all(); }
  std::optional<base::Uuid> register_pattern(const types::AgentId& agent, TriggerPattern pattern,
                                             std::string prompt_template, std::uint64_t max_fires) override {
    return register_trigger(agent, std::move(pattern), std::move(prompt_template), max_fires);
  }
  bool remove_trigger(const base::Uuid& id) override { return remove(id); }

 private:
  std::vector<Trigger> take(const types::AgentId& agent);
  std::size_t restore(const types::AgentId& agent, std::vector<Trigger> triggers);

  mutable std::shared_mutex mutex_;
  // Registration order is kept per agent; `order_` keeps it across all triggers.
  std::unordered_map<base::Uuid, Trigger> triggers_;
  std::vector<base::Uuid> order_;
  std::unordered_map<types::AgentId, std::vector<base::Uuid>> agent_triggers_;
  std::mutex wakes_mutex_;
  std::unordered_map<types::AgentId, std::multiset<std::int64_t>> wakes_;
  std::atomic<std::size_t> in_flight_{0};
};

}  // namespace kestovan::kernel
