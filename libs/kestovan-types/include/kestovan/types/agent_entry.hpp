#pragma once
// One agent as the kernel's registry holds it, with the statistics of its recent turns.
// Entries have no serialised form: storage and the API assemble what they need field by
// field.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestovan/base/time.hpp"
#include "kestovan/types/agent.hpp"
#include "kestovan/types/agent_id.hpp"
#include "kestovan/types/agent_state.hpp"

namespace kestovan::types {

struct AgentTurnStats {
  std::uint64_t turns_ok = 0;
  std::uint64_t turns_err = 0;
  std::optional<base::Timestamp> last_turn_at;
  std::optional<base::Timestamp> last_success_at;
  std::optional<base::Timestamp> last_error_at;
  std::optional<std::uint64_t> last_latency_ms;  // of the last successful turn
  std::uint64_t last_input_tokens = 0;
  std::uint64_t last_output_tokens = 0;
  std::optional<std::string> last_fallback_note;  // set when a fallback model served the turn
  std::optional<std::string> last_error_summary;

  friend bool operator==(const AgentTurnStats&, const AgentTurnStats&) = default;
};

struct AgentEntry {
  AgentId id;
  std::string name;
  AgentManifest manifest;
  AgentState state = AgentState::Running;
  AgentMode mode = AgentMode::Full;
  base::Timestamp created_at;
  base::Timestamp last_active;
  std::optional<AgentId> parent;
  std::vector<AgentId> children;  // in the order they were added
  SessionId session_id;
  std::vector<std::string> tags;
  AgentIdentity identity;
  AgentTurnStats turn_stats;

  // Declared here and defaulted in the .cpp: the member-wise copies, moves and destructor
  // of this many fields are compiled once instead of in every file that passes one around.
  // The default constructor stays defaulted here, so `T{}` still zero-fills what has no
  // initialiser.
  AgentEntry() = default;
  AgentEntry(const AgentEntry&);
  AgentEntry(AgentEntry&&) noexcept;
  AgentEntry& operator=(const AgentEntry&);
  AgentEntry& operator=(AgentEntry&&) noexcept;
  ~AgentEntry();
  friend bool operator==(const AgentEntry&, const AgentEntry&);

  // A freshly spawned agent: running, full mode, tags copied from the manifest, both
  // times set to `now`.
  static AgentEntry spawned(AgentId id, std::string name, AgentManifest manifest, SessionId session,
                            std::optional<AgentId> parent, base::Timestamp now);

  // An agent restored from its stored row: full mode, no parent, children or tags.
  static AgentEntry restored(AgentId id, std::string name, AgentManifest manifest, AgentState state,
                             base::Timestamp created_at, SessionId session, AgentIdentity identity,
                             base::Timestamp now);

  // Recording a turn updates the statistics and `last_active`; counters saturate.
  void record_success(std::optional<std::uint64_t> latency_ms, std::optional<std::string> fallback_note,
                      std::uint64_t input_tokens, std::uint64_t output_tokens, base::Timestamp now);
  void record_failure(std::string summary, base::Timestamp now);
};

}  // namespace kestovan::types
