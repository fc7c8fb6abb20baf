#pragma once
// Small control routes of one agent: PUT /api/agents/{id}/model (switch model, written back
// to agent.toml), PUT /api/agents/{id}/mode (permission mode, registry only) and
// POST /api/agents/{id}/stop (cancel the running turn).

#include <boost/asio/awaitable.hpp>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http.hpp"

namespace kestovan::api::routes {

boost::asio::awaitable<Response> set_model(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> set_agent_mode(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> stop_agent(AppStatePtr state, Request& req);

}  // namespace kestovan::api::routes
