#pragma once
// The chat commands a WebSocket client sends as command frames ("model", "stop", ...):
// one reply frame each, a "command_result" or an "error".

#include <boost/asio/awaitable.hpp>
#include <string>

#include "kestovan/api/server/app_state.hpp"
#include "ws/chat_frames.hpp"

namespace kestovan::api::ws {

boost::asio::awaitable<Json> handle_command(AppStatePtr state, types::AgentId agent, std::string command,
                                            std::string args, std::shared_ptr<SharedVerbose> verbose);

// The texts of the "usage" and "budget" replies.
std::string usage_text(const SessionUsage& usage);
std::string budget_text(const BudgetWindows& budget);

}  // namespace kestovan::api::ws
