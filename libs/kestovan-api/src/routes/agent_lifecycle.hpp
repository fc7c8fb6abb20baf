#pragma once
// The routes that start, stop and copy agents: clone (a second agent from an existing
// one's manifest, identity files and identity settings), kill (removal through the
// kernel), and restart/start (the running turn cancelled, the agent set running).

#include <boost/asio/awaitable.hpp>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http.hpp"

namespace kestovan::api::routes {

boost::asio::awaitable<Response> clone_agent(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> kill_agent(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> restart_agent(AppStatePtr state, Request& req);

inline constexpr std::size_t kMaxCloneNameChars = 256;

}  // namespace kestovan::api::routes
