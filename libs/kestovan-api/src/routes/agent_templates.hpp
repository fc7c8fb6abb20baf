#pragma once
// The read-only routes that serve agent creation: the agent templates found on disk
// (folders of the data home's agents folder holding an agent.toml) and the named tool
// profiles.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http.hpp"

namespace kestovan::api::routes {

boost::asio::awaitable<Response> list_templates(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> get_template(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> list_profiles(AppStatePtr state, Request& req);

// The grouping of a template by its exact name; "General" for names not in the table.
std::string_view get_template_category(std::string_view name);

}  // namespace kestovan::api::routes
