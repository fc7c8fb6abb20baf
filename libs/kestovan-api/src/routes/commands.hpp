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

nlohmann::json command_list(const AppState& state);

}  // namespace kestovan::api
