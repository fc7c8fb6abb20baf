// Sticky workflows: a session pinned to the tool set that was available when the user said
// "/sticky on" (or "/workflow on"), kept until a clear command, its expiry, or a plain-chat
// turn that asks for clearing.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string_view>

#include "kestovan/memory/session.hpp"
#include "kestovan/memory/substrate.hpp"
#include "kestovan/runtime/agent_loop/neighbours/inference.hpp"
#include "kestovan/types/tool.hpp"

namespace kestovan::runtime::agent_loop {

// Drops a stored state that does not read as a sticky state or has expired. Does not save.
void refresh_session_sticky_workflow(memory::Session& session);

// Whether the latest user text is one of the slash commands below.
bool is_workflow_slash_sticky_command(std::string_view latest_user_text);

// Applies a slash command that is the whole (trimmed, ASCII-lower-cased) latest user text, and
// saves the session when it changed; a failed save is dropped.
boost::asio::awaitable<void> workflow_slash_sticky_commands(memory::Session& session, memory::MemorySubstrate& memory,
                                                            std::span<const types::ToolDefinition> tools,
                                                            std::string_view latest_user_text,
                                                            const InferToolPatch& tool_patch);

// The sticky-workflow counters are among the planner counters (audit/planner_metrics.hpp).

}  // namespace kestovan::runtime::agent_loop
