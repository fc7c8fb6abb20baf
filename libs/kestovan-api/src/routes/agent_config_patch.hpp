#pragma once
// The routes that edit an agent's settings and manifest: PATCH /api/agents/{id}/config (the
// dashboard's settings form), PATCH /api/agents/{id}/identity, PATCH /api/agents/{id} and
// PUT /api/agents/{id}/update (a whole manifest). Each writes the agent.toml back.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http.hpp"

namespace kestovan::api::routes {

boost::asio::awaitable<Response> patch_agent_config(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> update_agent_identity(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> patch_agent(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> update_agent(AppStatePtr state, Request& req);

// One identity field: absent keeps `current`, "" clears it, any other text replaces it.
std::optional<std::string> patch_merge_identity_opt(const std::optional<std::string>& patch,
                                                    const std::optional<std::string>& current);

}  // namespace kestovan::api::routes
