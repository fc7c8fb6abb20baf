#include "kestovan/types/agent_entry.hpp"

#include <limits>
#include <tuple>
#include <type_traits>

namespace kestovan::types {

namespace {
void saturating_increment(std::uint64_t& n) {
  if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
}
}  // namespace

AgentEntry AgentEntry::spawned(AgentId id, std::string name, AgentManifest manifest, SessionId session,
                               std::optional<AgentId> parent, base::Timestamp now) {
  AgentEntry e;
  e.id = id;
  e.name = std::move(name);
  e.tags = manifest.tags;
  e.manifest = std::move(manifest);
  e.state = AgentState::Running;
  e.mode = AgentMode::Full;
  e.created_at = now;
  e.last_active = now;
  e.parent = parent;
  e.session_id = session;
  return e;
}

AgentEntry AgentEntry::restored(AgentId id, std::string name, AgentManifest manifest, AgentState state,
                                base::Timestamp created_at, SessionId session, AgentIdentity identity,
                                base::Timestamp now) {
  AgentEntry e;
  e.id = id;
  e.name = std::move(name);
  e.manifest = std::move(manifest);
  e.state = state;
  e.mode = AgentMode::Full;
  e.created_at = created_at;
  e.last_active = now;
  e.session_id = session;
  e.identity = std::move(identity);
  return e;
}

void AgentEntry::record_success(std::optional<std::uint64_t> latency_ms, std::optional<std::string> fallback_note,
                                std::uint64_t input_tokens, std::uint64_t output_tokens, base::Timestamp now) {
  turn_stats.last_latency_ms = latency_ms;
  turn_stats.last_fallback_note = std::move(fallback_note);
  turn_stats.last_input_tokens = input_tokens;
  turn_stats.last_output_tokens = output_tokens;
  saturating_increment(turn_stats.turns_ok);
  turn_stats.last_turn_at = now;
  turn_stats.last_success_at = now;
  last_active = now;
}

void AgentEntry::record_failure(std::string summary, base::Timestamp now) {
  turn_stats.last_error_summary = std::move(summary);
  saturating_increment(turn_stats.turns_err);
  turn_stats.last_turn_at = now;
  turn_stats.last_error_at = now;
  last_active = now;
}

// The moves are declared noexcept in the header; they are only if every member's are.
using AgentEntryMembers =
    std::tuple<decltype(AgentEntry::id), decltype(AgentEntry::name), decltype(AgentEntry::manifest),
               decltype(AgentEntry::state), decltype(AgentEntry::mode), decltype(AgentEntry::created_at),
               decltype(AgentEntry::last_active), decltype(AgentEntry::parent), decltype(AgentEntry::children),
               decltype(AgentEntry::session_id), decltype(AgentEntry::tags), decltype(AgentEntry::identity),
               decltype(AgentEntry::turn_stats)>;
static_assert(std::is_nothrow_move_constructible_v<AgentEntryMembers> &&
              std::is_nothrow_move_assignable_v<AgentEntryMembers>);
AgentEntry::AgentEntry(const AgentEntry&) = default;
AgentEntry::AgentEntry(AgentEntry&&) noexcept = default;
AgentEntry& AgentEntry::operator=(const AgentEntry&) = default;
AgentEntry& AgentEntry::operator=(AgentEntry&&) noexcept = default;
AgentEntry::~AgentEntry() = default;
bool operator==(const AgentEntry&, const AgentEntry&) = default;

}  // namespace kestovan::types
