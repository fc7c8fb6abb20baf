#pragma once
// The server side of the agent-to-agent protocol: the agent card at the well-known path, the
// local agents as cards, and tasks from outside agents, each one ordinary turn of the first
// listed agent, kept in the kernel's in-memory task table to be read back or cancelled. The
// card's endpoint ("/a2a") answers the same operations as JSON-RPC.

#include <boost/asio/awaitable.hpp>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http.hpp"

namespace kestovan::api::routes {

boost::asio::awaitable<Response> a2a_agent_card(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> a2a_list_agents(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> a2a_send_task(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> a2a_get_task(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> a2a_cancel_task(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> a2a_json_rpc(AppStatePtr state, Request& req);

}  // namespace kestovan::api::routes
