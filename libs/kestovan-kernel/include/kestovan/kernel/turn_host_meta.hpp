#pragma once
// The per-turn figures the dashboard shows on an assistant message (`host_meta`), and the
// operator-terminal events recorded on the same object.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "kestovan/types/message.hpp"

namespace kestovan::runtime::agent_loop {
struct AgentLoopResult;
}

namespace kestovan::kernel::turn_host_meta {

// Keys in alphabetical order; receipts only when the result has them.
nlohmann::json build_turn_host_meta_json(const runtime::agent_loop::AgentLoopResult& result,
                                         std::uint64_t original_tokens_est, std::uint64_t compressed_tokens_est);
// Replaces `host_meta` of the last assistant message at or after `first_index`.
bool patch_last_assistant_host_meta(std::vector<types::Message>& messages, std::size_t first_index,
                                    nlohmann::json meta);
// Appends to "operator_terminal_events" of the last assistant message; a `host_meta` that is
// not an object is replaced by a fresh one.
bool append_operator_terminal_event(std::vector<types::Message>& messages, nlohmann::json event);

}  // namespace kestovan::kernel::turn_host_meta
