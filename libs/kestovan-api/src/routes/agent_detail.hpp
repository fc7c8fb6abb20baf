#pragma once
// GET /api/agents/{id}: one agent's entry, the interesting parts of its manifest, how the
// Plix engine, native planner and scheduled-program limits apply to it, its turn figures,
// and (unless left out) the whole manifest as agent.toml text.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http.hpp"

namespace kestovan::api::routes {

boost::asio::awaitable<Response> get_agent(AppStatePtr state, Request& req);

// Whether `key` is one of the comma-separated, trimmed pieces of `omit` (exact match).
bool get_agent_query_omits_field(const std::optional<std::string>& omit, std::string_view key);

}  // namespace kestovan::api::routes
