#pragma once
// A mission and its identifier, lifecycle state and capability switches.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/lenient_time.hpp"
#include "kestovan/base/record.hpp"
#include "kestovan/base/record_forms.hpp"
#include "kestovan/base/time.hpp"

namespace plix::contracts {

namespace base = kestovan::base;

// Free text: no format is imposed, the empty text included.
struct MissionId {
  std::string value;
  friend bool operator==(const MissionId&, const MissionId&) = default;
};

enum class MissionState : std::uint8_t {
  AwaitingInput,
  Initializing,
  Running,
  Paused,
  OrchestratorTurn,
  Completed,
  Cancelled
};

// The CamelCase name printed in prompts, labels and messages ("OrchestratorTurn").
std::string mission_state_name(MissionState state);
// Every state except completed and cancelled.
bool mission_state_is_active(MissionState state);
bool mission_state_is_terminal(MissionState state);
// Whether the lifecycle accepts a move; the refusal's text otherwise. A move to the state the
// mission is already in is always accepted.
std::expected<void, std::string> check_mission_transition(MissionState from, MissionState to);

struct MissionCapabilityFlags {
  std::optional<bool> coding_domain;
  std::optional<bool> auto_remediation;
  static constexpr std::string_view record_name = "MissionCapabilityFlags";
  static constexpr auto fields =
      base::record_fields(base::field("coding_domain", &MissionCapabilityFlags::coding_domain).omit_if_absent(),
                          base::field("auto_remediation", &MissionCapabilityFlags::auto_remediation).omit_if_absent());
  friend bool operator==(const MissionCapabilityFlags&, const MissionCapabilityFlags&) = default;
};

struct Mission {
  MissionId mission_id;
  std::string objective_md;
  MissionState state = MissionState::AwaitingInput;
  std::vector<std::string> milestone_ids;
  std::optional<std::string> mission_root;
  base::Timestamp created_at;
  std::optional<base::Timestamp> last_orchestrator_turn_at;
  MissionCapabilityFlags capability_flags;
  std::optional<std::uint32_t> expected_tool_calls;

  static constexpr std::string_view record_name = "Mission";
  static constexpr auto fields = base::record_fields(
      base::field("mission_id", &Mission::mission_id).required(),
      base::field("objective_md", &Mission::objective_md).required(), base::field("state", &Mission::state).required(),
      base::field("milestone_ids", &Mission::milestone_ids),
      base::field("mission_root", &Mission::mission_root).omit_if_absent(),
      base::field("created_at", &Mission::created_at).required().reader(&base::read_lenient_timestamp),
      base::field("last_orchestrator_turn_at", &Mission::last_orchestrator_turn_at)
          .omit_if_absent()
          .reader(&base::read_opt_lenient_timestamp),
      base::field("capability_flags", &Mission::capability_flags),
      base::field("expected_tool_calls", &Mission::expected_tool_calls).omit_if_absent());
  friend bool operator==(const Mission&, const Mission&) = default;
};

// The compact JSON text; fails with "path contains invalid UTF-8 characters" when the root is
// not valid UTF-8, and nothing is written for the mission.
std::expected<std::string, std::string> mission_json(const Mission& mission);

}  // namespace plix::contracts

namespace kestovan::base {

template <>
struct TextForm<plix::contracts::MissionId> {
  static void append(std::string& out, const plix::contracts::MissionId& id) {
    append_named_text(out, "MissionId", id.value);
  }
};

template <>
struct EnumNames<plix::contracts::MissionState> {
  using S = plix::contracts::MissionState;
  static constexpr std::array<EnumName<S>, 7> names = {{{S::AwaitingInput, "awaiting_input"},
                                                        {S::Initializing, "initializing"},
                                                        {S::Running, "running"},
                                                        {S::Paused, "paused"},
                                                        {S::OrchestratorTurn, "orchestrator_turn"},
                                                        {S::Completed, "completed"},
                                                        {S::Cancelled, "cancelled"}}};
};

template <>
struct Codec<plix::contracts::MissionState> : LenientEnumCodec<plix::contracts::MissionState> {};

template <>
struct Codec<plix::contracts::Mission> : JsonRecordCodec<plix::contracts::Mission> {};
template <>
struct Codec<plix::contracts::MissionCapabilityFlags> : JsonRecordCodec<plix::contracts::MissionCapabilityFlags> {};

template <>
struct Codec<plix::contracts::MissionId> {
  static DecodeStatus read(const Value& v, plix::contracts::MissionId& out) {
    return Codec<std::string>::read(v, out.value);
  }
  static Value write(const plix::contracts::MissionId& id, const WriteCtx&) { return Value::from_string(id.value); }
};

}  // namespace kestovan::base

KESTOVAN_EXTERN_RECORD(plix::contracts::Mission);
