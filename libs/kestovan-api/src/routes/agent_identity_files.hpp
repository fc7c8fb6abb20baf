#pragma once
// The agent's workspace identity files (SOUL.md, IDENTITY.md ...): list, read and replace.
// Only the whitelisted names are reachable, and reads and writes stay inside the workspace
// once symbolic links are resolved.

#include <boost/asio/awaitable.hpp>
#include <span>
#include <string_view>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http.hpp"

namespace kestovan::api::routes {

// The reachable file names, in listing order.
std::span<const std::string_view> identity_file_names();
inline constexpr std::size_t kMaxIdentityFileBytes = 32768;

boost::asio::awaitable<Response> list_agent_files(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> get_agent_file(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> set_agent_file(AppStatePtr state, Request& req);

}  // namespace kestovan::api::routes
