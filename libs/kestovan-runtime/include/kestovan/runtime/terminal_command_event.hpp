#pragma once
// One step in the life of a command an agent proposed in the operator terminal (proposed,
// approved, rejected, executed, failed), as the agent's session and graph memory keep it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestovan/base/record.hpp"

namespace kestovan::runtime {

struct TerminalCommandEvent {
  std::string action;
  std::string proposal_id;
  std::string session_id;
  std::string agent_id;
  std::string command;
  std::string cwd;
  std::string status;
  std::optional<std::string> risk;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::int32_t> exit_code;
  std::vector<std::string> stdout_tail;
  std::int64_t recorded_at_unix_ms = 0;
  std::optional<std::string> execution_error;

  static constexpr std::string_view record_name = "TerminalCommandEvent";
  static constexpr auto fields = base::record_fields(
      base::field("action", &TerminalCommandEvent::action),
      base::field("proposal_id", &TerminalCommandEvent::proposal_id),
      base::field("session_id", &TerminalCommandEvent::session_id),
      base::field("agent_id", &TerminalCommandEvent::agent_id), base::field("command", &TerminalCommandEvent::command),
      base::field("cwd", &TerminalCommandEvent::cwd), base::field("status", &TerminalCommandEvent::status),
      base::field("risk", &TerminalCommandEvent::risk).omit_if_absent(),
      base::field("duration_ms", &TerminalCommandEvent::duration_ms).omit_if_absent(),
      base::field("exit_code", &TerminalCommandEvent::exit_code).omit_if_absent(),
      base::field("stdout_tail", &TerminalCommandEvent::stdout_tail),
      base::field("recorded_at_unix_ms", &TerminalCommandEvent::recorded_at_unix_ms),
      base::field("execution_error", &TerminalCommandEvent::execution_error).omit_if_absent());
};

}  // namespace kestovan::runtime
