#pragma once
// GET /api/agents/{id}/ws: the live chat with one agent. The connection keeps reading
// while a turn runs, so pings and commands ("stop", "queue") are answered at once; chat
// messages wait their turn in the order they came.

#include <boost/asio/awaitable.hpp>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http.hpp"

namespace kestovan::api::ws {

boost::asio::awaitable<Response> agent_ws(AppStatePtr state, Request& req);

}  // namespace kestovan::api::ws
