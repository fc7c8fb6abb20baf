#pragma once
// An agent's share of the host: its sampled processes and summary from the latest snapshot.

#include <boost/asio/awaitable.hpp>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http.hpp"

namespace kestovan::api::routes {

inline constexpr std::size_t kMaxHostProcessesPerAgent = 200;

boost::asio::awaitable<Response> get_agent_host_resources(AppStatePtr state, Request& req);

}  // namespace kestovan::api::routes
