#pragma once
// The schedule routes: the older, flat face of the kernel's cron jobs (a five-field cron
// expression and an agent turn's message). Every cron job is listed as a schedule; delete and
// run are the cron job routes themselves.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http.hpp"

namespace kestovan::api::routes {

inline constexpr std::size_t kMaxScheduleNameBytes = 120;
inline constexpr std::uint64_t kScheduleTurnSecs = 300;

// An agent id naming a registered agent, or else the exact name of one (first in the
// registry's order); a UUID-shaped text is never taken as a name.
std::expected<types::AgentId, std::string> resolve_schedule_agent_id(ApiKernel& kernel, std::string_view ref);
// Letters, digits, "-" and "_" kept, anything else "_", words joined by "-", at most 120 bytes.
std::string sanitize_schedule_api_name(std::string_view name);

boost::asio::awaitable<Response> list_schedules(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> create_schedule(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> update_schedule(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> delete_schedule(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> run_schedule(AppStatePtr state, Request& req);

}  // namespace kestovan::api::routes
