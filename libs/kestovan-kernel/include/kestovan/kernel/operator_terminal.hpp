#pragma once
// What agents see of the operator's terminal: a redacted snapshot of a live session and the
// command proposals they may leave on it for the human to approve.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestovan/base/record.hpp"

namespace kestovan::kernel {

struct OperatorTerminalSnapshot {
  std::string session_id;
  std::string agent_id;
  std::string mode;
  std::string cwd;
  std::string shell;
  bool alive = false;
  std::vector<std::string> tail_lines;  // redacted
  bool tail_redacted = false;

  static constexpr std::string_view record_name = "OperatorTerminalSnapshot";
  static constexpr auto fields = base::record_fields(
      base::field("session_id", &OperatorTerminalSnapshot::session_id),
      base::field("agent_id", &OperatorTerminalSnapshot::agent_id),
      base::field("mode", &OperatorTerminalSnapshot::mode), base::field("cwd", &OperatorTerminalSnapshot::cwd),
      base::field("shell", &OperatorTerminalSnapshot::shell), base::field("alive", &OperatorTerminalSnapshot::alive),
      base::field("tail_lines", &OperatorTerminalSnapshot::tail_lines),
      base::field("tail_redacted", &OperatorTerminalSnapshot::tail_redacted));
};

struct CommandClassification {
  std::string risk;
  std::string category;
  std::string notes;

  static constexpr std::string_view record_name = "CommandClassification";
  static constexpr auto fields = base::record_fields(base::field("risk", &CommandClassification::risk),
                                                     base::field("category", &CommandClassification::category),
                                                     base::field("notes", &CommandClassification::notes));
};

struct AgentCommandProposal {
  std::string id;  // "otc-" and a UUID
  std::string session_id;
  std::string agent_id;
  std::string command;
  std::optional<std::string> rationale;
  CommandClassification classification;
  std::string status;  // "pending" when new
  std::int64_t created_at_unix_ms = 0;

  static constexpr std::string_view record_name = "AgentCommandProposal";
  static constexpr auto fields = base::record_fields(
      base::field("id", &AgentCommandProposal::id), base::field("session_id", &AgentCommandProposal::session_id),
      base::field("agent_id", &AgentCommandProposal::agent_id), base::field("command", &AgentCommandProposal::command),
      base::field("rationale", &AgentCommandProposal::rationale),
      base::field("classification", &AgentCommandProposal::classification),
      base::field("status", &AgentCommandProposal::status),
      base::field("created_at_unix_ms", &AgentCommandProposal::created_at_unix_ms));
};

}  // namespace kestovan::kernel
