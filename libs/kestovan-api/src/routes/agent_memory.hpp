#pragma once
// The key-value memory routes over the shared namespace, the editor-context route that
// writes there, and the mid-turn side-remark and redirect routes.

#include <boost/asio/awaitable.hpp>

#include "kestovan/api/server/app_state.hpp"
#include "kestovan/api/server/http.hpp"

namespace kestovan::api::routes {

boost::asio::awaitable<Response> get_agent_kv(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> get_agent_kv_key(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> set_agent_kv_key(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> delete_agent_kv_key(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> post_editor_context(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> inject_btw(AppStatePtr state, Request& req);
boost::asio::awaitable<Response> inject_redirect(AppStatePtr state, Request& req);

}  // namespace kestovan::api::routes
