#pragma once
// The event trigger routes: list, create, switch on or off and delete the kernel's triggers.
// Triggers live in memory only; nothing here touches a file.

#include <boost/asio/awaitable.hpp>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http.hpp"

namespace kestovan::api::routes {

inline constexpr std::string_view kDefaultTriggerPrompt = "Event: {{event}}";

boost::asio::awaitable<Response> list_triggers(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> create_trigger(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> update_trigger(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> delete_trigger(AppStatePtr state, Request& req);

}  // namespace kestovan::api::routes
