#pragma once
// Bus events and audit entries as the comms view's records.

#include <optional>
#include <string_view>
#include <vector>

#include "kestovan/runtime/audit/audit.hpp"
#include "kestovan/types/agent_entry.hpp"
#include "kestovan/types/comms.hpp"
#include "kestovan/types/event.hpp"

namespace kestovan::api::routes {

// Messages, agent activity (not its end), spawns and terminations; nothing for the rest.
std::optional<types::CommsEvent> filter_to_comms_event(const types::Event& event,
                                                       const std::vector<types::AgentEntry>& agents);
// Agent messages, spawns and kills of the audit trail; nothing for other actions.
std::optional<types::CommsEvent> audit_to_comms_event(const runtime::audit::AuditEntry& entry,
                                                      const std::vector<types::AgentEntry>& agents);
// "error", "warn" or "info" for an audit action's name.
std::string_view classify_audit_level(std::string_view action);

}  // namespace kestovan::api::routes
