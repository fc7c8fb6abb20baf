#pragma once
// GET /api/commands: the slash commands a chat client may offer (the channel bridge's chat
// commands, the dashboard's own, one per installed skill). POST /api/shutdown: stops the
// kernel and signals the host to stop serving.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http.hpp"

namespace kestovan::api {

namespace routes {
boost::asio::awaitable<Response> list_commands(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> shutdown(AppStatePtr state, Request& req);
}  // namespace routes

// The entries of the chat commands and the dashboard's own, encoded (comma-separated, no brackets).
std::string fixed_command_entries(const std::vector<ChannelCommand>& channel_commands);
// The whole reply body.
std::string command_list_json(const AppState& state);

}  // namespace kestovan::api
