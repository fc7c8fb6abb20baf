#pragma once
// The session routes: an agent's current transcript and digest, its session list and
// lifecycle (create, switch, reset, clear, compact), the global session list with delete,
// labels and lookup by label, and the agent's delivery receipts.

#include <boost/asio/awaitable.hpp>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http.hpp"

namespace kestovan::api::routes {

boost::asio::awaitable<Response> get_agent_session(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> get_agent_session_digest(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> list_agent_sessions(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> create_agent_session(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> switch_agent_session(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> reset_session(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> clear_agent_history(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> compact_session(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> list_sessions(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> delete_session(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> set_session_label(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> find_session_by_label(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> get_agent_deliveries(AppStatePtr state, Request& req);

}  // namespace kestovan::api::routes
